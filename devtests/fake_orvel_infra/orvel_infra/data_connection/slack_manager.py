from orvel_infra import record


class SlackManager:
    def __init__(self, *args, **kwargs):
        record("SlackManager", *args, **kwargs)

    def send_message_to_channel(self, blocks, channel, *args, **kwargs):
        record("send_message_to_channel", blocks, channel, *args, **kwargs)
