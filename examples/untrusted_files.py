import multiprocessing
import os
import resource
import signal
import time
from multiprocessing.connection import wait

import numpy as np


class ChildDied(RuntimeError):
    """The process loading the file died before it answered, or on its way out (the message names the signal), or
    was still running a short grace after it answered (it was ended): either way its answer is not trusted."""


# How long a child that answered may take to exit; a corrupted heap can hang there as well as crash.
EXIT_GRACE = 5.0


def cap_memory(limit=4 << 30):
    # The child's heap and mappings; RLIMIT_AS would also count the address space frameworks reserve.
    resource.setrlimit(resource.RLIMIT_DATA, (limit, limit))


def load_and_predict(path, framework, inputs):
    import runara
    return runara.load(path, framework, "cpu").predict(inputs)


def _answer(sender, function, arguments):
    # A session of its own: the processes it starts are in its group, which ends with the call.
    os.setsid()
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


def _end_with_all_it_started(child):
    # The child first, so it starts nothing more; then its group, before the child is reaped: till then its pid
    # names that group alone.
    child.kill()
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:  # nothing left in it
        pass
    child.join()


def in_a_process_of_its_own(function, *arguments, timeout=600):
    """function(*arguments) in a new process, memory capped: its result, or its error raised here; ChildDied as soon
    as that process dies (a crash in a framework's native code) or when it has not exited EXIT_GRACE seconds after
    answering, TimeoutError past `timeout` seconds; all within `timeout` seconds. The processes it started end with
    the call, whichever way it ends."""
    deadline = time.monotonic() + timeout
    context = multiprocessing.get_context("spawn")
    receiver, sender = context.Pipe(duplex=False)
    child = context.Process(target=_answer, args=(sender, function, arguments), daemon=True)
    child.start()
    sender.close()
    answer = exited = None
    try:
        if wait([receiver, child.sentinel], timeout):
            try:
                answer = receiver.recv()
            except EOFError:
                pass
            left = max(deadline - time.monotonic(), 0)
            grace = left if answer is None else min(EXIT_GRACE, left)
            exited = bool(wait([child.sentinel], grace))
    finally:
        _end_with_all_it_started(child)
        receiver.close()
    if answer is None:
        if exited is None:
            raise TimeoutError(f"the child answered nothing within {timeout} s; it was ended")
        if not exited:
            raise TimeoutError(f"the child closed its pipe and answered nothing within {timeout} s; it was ended")
        raise ChildDied(f"the child {_ended(child.exitcode)} before it answered")
    if not exited:
        raise ChildDied(f"the child answered but had not exited {grace:.3g} s later; it was ended")
    if child.exitcode < 0:
        # A heap corrupted while loading may show only as the process frees it: its answer is not trusted.
        raise ChildDied(f"the child {_ended(child.exitcode)} after it answered")
    outcome, value = answer
    if outcome == "raised":
        raise value
    return value


if __name__ == "__main__":
    my_inputs = np.load("my_inputs.npy")  # your own inputs, in any form predict takes
    outputs = in_a_process_of_its_own(load_and_predict, "untrusted.onnx", "onnx", my_inputs)
