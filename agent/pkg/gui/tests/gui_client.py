#!/usr/bin/python3
"""An independent client of the agent's GUI service (Debian's python3-grpcio
with the protoc-made module). One call per source choice, one line each:

  gui_client.py PYMODULE_DIR PORT METHOD REQUEST_TEXT [FAMILY:SOURCE ...]

REQUEST_TEXT is the request in protobuf text format ("" for an empty one).
Each line is "<status> <reply as hex> <reply in text format on one line>".
QV_GUI_DEADLINE_S, when set, is the seconds the client waits for an answer
before it gives up (default 60). With QV_GUI_AGAIN_ON_STDIN set, after the
first call it waits for a line on standard input and calls again over the
same connection.
With source choices, the bind-first shim (LD_PRELOAD) binds each call's
socket as QV_SHIM_FAMILY and QV_SHIM_BIND say; without, one call is made.
"""
import os
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import empty_pb2, text_format  # noqa: E402

import quorvane_ostralune_pb2 as pb  # noqa: E402

REQUESTS = {
    "DoQuarantineOperation": pb.AvScanningThreatItem,
    "DeleteAvQuarantineZoneItem": pb.AvQuarantineZoneItem,
    "RestoreAvQuarantineZoneItem": pb.AvQuarantineZoneItem,
    "GetAsyncNotificationData": pb.GetAsyncNotificationDataRequest,
}
REPLIES = {
    "GetAvModuleStatus": pb.GetAvModuleStatusResponse,
    "GetModuleStatus": pb.GetModuleStatusResponse,
    "GetLatestAvScanningResult": pb.AvScanningResultResponse,
    "LaunchAvScanning": pb.AvScanningResultResponse,
    "StopAvScanning": pb.AvOperationResponse,
    "DoQuarantineOperation": pb.AvOperationResponse,
    "GetAvQuarantineZoneItems": pb.GetAvQuarantineZoneItemsResponse,
    "DeleteAvQuarantineZoneItem": pb.AvOperationResponse,
    "RestoreAvQuarantineZoneItem": pb.AvOperationResponse,
    "GetAsyncNotificationData": pb.GetAsyncNotificationDataResponse,
    "CheckMacosPermission": pb.CheckMacosPermissionResponse,
}


def call_on(channel, method, request):
    fn = channel.unary_unary(f"/ostralune.QuorvaneOstraluneService/{method}",
                             request_serializer=lambda m: m.SerializeToString(),
                             response_deserializer=lambda b: b)
    try:
        raw = fn(request, timeout=float(os.environ.get("QV_GUI_DEADLINE_S", "60")))
    except grpc.RpcError as e:
        return f"{e.code().value[0]}:{e.code().name} - -"
    reply = REPLIES[method].FromString(raw)
    text = text_format.MessageToString(reply, as_one_line=True) or "-"
    return f"0:OK {raw.hex() or '-'} {text}"


def call(port, method, request):
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        first = call_on(channel, method, request)
        if not os.environ.get("QV_GUI_AGAIN_ON_STDIN"):
            return first
        print(first, flush=True)
        sys.stdin.readline()
        return call_on(channel, method, request)


def main():
    port, method, text = int(sys.argv[2]), sys.argv[3], sys.argv[4]
    request = REQUESTS.get(method, empty_pb2.Empty)()
    text_format.Parse(text, request)
    choices = sys.argv[5:]
    if not choices:
        print(call(port, method, request), flush=True)
        return
    for choice in choices:
        family, source = choice.split(":", 1)
        os.environ["QV_SHIM_FAMILY"] = family
        os.environ["QV_SHIM_BIND"] = source
        print(choice, call(port, method, request), flush=True)


if __name__ == "__main__":
    main()
