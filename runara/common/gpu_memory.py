"""GPU memory figures for the inferencers, read through GPUtil on discrete GPUs and jetson-stats on Jetson
boards, under one set of attribute names."""
from runara.common.mapping_lookup import safe_lookup

# Optional packages: when one cannot be imported its name stays unbound, and only the helpers that
# need it fail (with NameError) when called.
try:
    import GPUtil
except Exception:
    pass

try:
    import jtop
except Exception:
    pass


class GPUtilWrapper:
    """Wrapper that adapts the interface of the GPUtil package to the package's inferencer."""

    ATTR_MAP = {
        "used": "memoryUsed",
        "free": "memoryFree",
        "util": "memoryUtil",
        "total": "memoryTotal",
    }

    @staticmethod
    def getGPUs():
        return GPUtil.getGPUs()

    @staticmethod
    def get_memory(gpu, attr: str = "used") -> float:
        """
        :param gpu: one GPU object of the GPUtil package
        :param attr: one of the keys of ATTR_MAP
        """
        return getattr(gpu, safe_lookup(GPUtilWrapper.ATTR_MAP, attr))


class jtopWrapper:
    """Wrapper that adapts the interface of the Jetson statistics package to the package's inferencer."""

    ATTR_MAP = {
        "used": "use",
        "shared": "shared",
        "unit": "unit",
        "total": "tot",
    }

    @staticmethod
    def get_memory(attr: str = "used") -> float:
        key = safe_lookup(jtopWrapper.ATTR_MAP, attr)
        client = jtop.jtop()
        client.start()
        try:
            return client.ram[key] / 1024.0
        finally:
            client.close()
