"""Signs S3 requests with botocore, the reference the signature tests compare against.

Reads a JSON list of cases on standard input and writes one JSON answer per case: the method,
URL and headers botocore would send (or the presigned URL). Nothing is sent anywhere: a
before-send hook captures the request and answers it locally. The clock is frozen at the
case's time.
"""
import datetime
import json
import sys

import botocore.auth
import botocore.awsrequest
import botocore.config
import botocore.session


# With awscrt installed (awscli brings it) botocore signs through the CRT, which reads its own
# clock; the pure-Python signers are the reference and the ones whose clock can be frozen.
botocore.auth.AUTH_TYPE_MAPS.update({
    "v4": botocore.auth.SigV4Auth,
    "v4-query": botocore.auth.SigV4QueryAuth,
    "s3v4": botocore.auth.S3SigV4Auth,
    "s3v4-query": botocore.auth.S3SigV4QueryAuth,
})


def frozen_datetime(moment):
    class Frozen(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return moment

    class Module:
        pass

    module = Module()
    module.datetime = Frozen
    return module


def run(case):
    moment = datetime.datetime.strptime(case["time"], "%Y%m%dT%H%M%SZ")
    botocore.auth.datetime = frozen_datetime(moment)
    s3 = {"addressing_style": case["style"]}
    if case["endpoint"].startswith("https"):
        s3["payload_signing_enabled"] = False
    config = botocore.config.Config(signature_version="s3v4", s3=s3, retries={"max_attempts": 0})
    session = botocore.session.get_session()
    client = session.create_client(
        "s3",
        region_name=case["region"],
        endpoint_url=case["endpoint"],
        aws_access_key_id=case["access_key"],
        aws_secret_access_key=case["secret_key"],
        aws_session_token=case.get("session_token"),
        config=config,
    )
    params = dict(case.get("params", {}))
    if case["operation"] == "presign_get_object":
        url = client.generate_presigned_url("get_object", Params=params, ExpiresIn=case["expires"])
        return {"url": url}
    if "Body" in params:
        params["Body"] = params["Body"].encode("utf-8")
    captured = {}

    def capture(request, **kwargs):
        captured["request"] = request
        return botocore.awsrequest.AWSResponse(request.url, 599, {}, None)

    client.meta.events.register("before-send.s3", capture)
    try:
        getattr(client, case["operation"])(**params)
    except Exception:  # the local answer is no valid S3 answer; only the request matters
        pass
    request = captured["request"]
    headers = {k: (v.decode("utf-8") if isinstance(v, bytes) else v) for k, v in request.headers.items()}
    return {"method": request.method, "url": request.url, "headers": headers}


def main():
    cases = json.load(sys.stdin)
    json.dump([run(case) for case in cases], sys.stdout)


if __name__ == "__main__":
    main()
