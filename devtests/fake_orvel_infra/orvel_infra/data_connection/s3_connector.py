from urllib.parse import quote

from orvel_infra import SECRET_MARKER, calls, record


class S3Connector:
    def __init__(self, *args, **kwargs):
        record("S3Connector", *args, **kwargs)

    def create_presigned_download_url(self, bucket, key, *args, **kwargs):
        record("create_presigned_download_url", bucket, key, *args, **kwargs)
        expiration = kwargs.get("expiration")
        return (
            f"https://objects.invalid/{quote(bucket)}/{quote(key)}"
            f"?expires={expiration}&signature={SECRET_MARKER}-{len(calls)}"
        )
