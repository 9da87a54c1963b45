"""`cached_property`: an attribute computed on first read and then stored on the object itself."""


class cached_property:
    def __init__(self, method):
        self._attr_name = method.__name__
        self._method = method

    def __get__(self, obj, cls):
        if obj is None:
            # Read through the class (introspection, documentation tools): the descriptor itself.
            return self
        value = self._method(obj)
        setattr(obj, self._attr_name, value)
        return value
