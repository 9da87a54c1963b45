"""The JSON files a user gives the tool, all read one way: UTF-8, with or without the byte-order mark that editors
on some systems write, and a value nested deeper than the JSON reader follows refused as a user error."""
import json

from .runara_tool_errors import ToolError


def read_json_file(path: str, what: str, depth_needed: str):
    """The JSON value in the file at `path`. `what` names the file in the refusal of a value nested too deep ("The
    metadata file"), `depth_needed` tells there how deep the file's values ever need to go. A file that cannot be
    opened, is not UTF-8 or is not JSON raises as `open` and `json.load` do, for the caller to word."""
    with open(path, encoding="utf-8-sig") as json_file:
        try:
            return json.load(json_file)
        except RecursionError:
            # The reader takes a call per level; the interpreter's call limit ends it, wherever the file ends.
            raise ToolError(
                f"{what} {path} nests its values deeper than the JSON reader follows; {depth_needed}."
            ) from None
