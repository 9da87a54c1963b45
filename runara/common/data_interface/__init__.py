"""Checkpoint files on disk: saving, the checkpoint cipher and archive extraction."""
