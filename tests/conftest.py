"""pytest set-up of the validation package."""

SHARED_SUITE = ("tests.unit_tests.test_inferencers.test_abstract_inferencer", "AbstractInferencerTest")


def pytest_collection_modifyitems(config, items):
    # Every backend suite module imports the shared suite class, so pytest finds it once per module; it holds
    # the checks, not a backend, and runs only through the suites derived from it.
    shared, kept = [], []
    for item in items:
        cls = getattr(item, "cls", None)
        is_shared = cls is not None and (cls.__module__, cls.__qualname__) == SHARED_SUITE
        (shared if is_shared else kept).append(item)
    if shared:
        config.hook.pytest_deselected(items=shared)
        items[:] = kept
