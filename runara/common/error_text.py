"""`error_text`: the text of a caught error, for the messages that wrap it."""


def error_text(error: BaseException) -> str:
    """The text of an error for a message that goes on after it; its class name where it carries none (a
    MemoryError, say), so a message never ends in nothing."""
    return str(error) or type(error).__name__
