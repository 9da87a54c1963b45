from orvel_infra import record

# The chat service refuses a message whose blocks exceed these lengths ("invalid_blocks"); so does the stand-in.
SECTION_TEXT_LIMIT = 3000
HEADER_TEXT_LIMIT = 150


class SlackManager:
    def __init__(self, *args, **kwargs):
        record("SlackManager", *args, **kwargs)

    def send_message_to_channel(self, blocks, channel, *args, **kwargs):
        record("send_message_to_channel", blocks, channel, *args, **kwargs)
        for index, block in enumerate(blocks):
            limit = {"section": SECTION_TEXT_LIMIT, "header": HEADER_TEXT_LIMIT}.get(block["type"])
            if limit is not None and len(block["text"]["text"]) > limit:
                raise ValueError(
                    f"invalid_blocks: the text of block {index} ({block['type']}) is {len(block['text']['text'])} "
                    f"characters long; at most {limit} are allowed"
                )
