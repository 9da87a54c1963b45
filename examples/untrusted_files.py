import multiprocessing
import resource
import signal
from multiprocessing.connection import wait

import numpy as np


class ChildDied(RuntimeError):
    """The process loading the file died before it answered, or on its way out: the message names the signal."""


def cap_memory(limit=4 << 30):
    # The child's heap and mappings; RLIMIT_AS would also count the address space frameworks reserve.
    resource.setrlimit(resource.RLIMIT_DATA, (limit, limit))


def load_and_predict(path, framework, inputs):
    import runara
    return runara.load(path, framework, "cpu").predict(inputs)


def _answer(sender, function, arguments):
    cap_memory()
    try:
        answer = ("returned", function(*arguments))
    except BaseException as error:
        answer = ("raised", error)
    try:
        sender.send(answer)
    except Exception as error:  # an answer that does not pickle
        sender.send(("raised", RuntimeError(f"the child's answer could not be sent back: {error!r}")))


def _ended(exitcode):
    return f"died of {signal.Signals(-exitcode).name}" if exitcode < 0 else f"exited with code {exitcode}"


def in_a_process_of_its_own(function, *arguments, timeout=600):
    """function(*arguments) in a new process, memory capped: its result, or its error raised here; ChildDied as soon
    as that process dies (a crash in a framework's native code), TimeoutError past `timeout` seconds."""
    context = multiprocessing.get_context("spawn")
    receiver, sender = context.Pipe(duplex=False)
    child = context.Process(target=_answer, args=(sender, function, arguments), daemon=True)
    child.start()
    sender.close()
    try:
        if not wait([receiver, child.sentinel], timeout):
            raise TimeoutError(f"the child answered nothing within {timeout} s; it was ended")
        try:
            outcome, value = receiver.recv()
        except EOFError:
            child.join()
            raise ChildDied(f"the child {_ended(child.exitcode)} before it answered") from None
        child.join(timeout)
        if child.exitcode is not None and child.exitcode < 0:
            # A heap corrupted while loading may show only as the process frees it: its answer is not trusted.
            raise ChildDied(f"the child {_ended(child.exitcode)} after it answered")
        if outcome == "raised":
            raise value
        return value
    finally:
        if child.is_alive():
            child.kill()
        child.join()
        receiver.close()


if __name__ == "__main__":
    my_inputs = np.load("my_inputs.npy")  # your own inputs, in any form predict takes
    outputs = in_a_process_of_its_own(load_and_predict, "untrusted.onnx", "onnx", my_inputs)
