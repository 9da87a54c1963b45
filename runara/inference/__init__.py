"""The front door (`runara.load`, `LoadedModel`), the backend factory and the hardware probe."""
