"""What the backends and the front door share: records, enumerations, errors, checkpoint files and helpers."""
