"""Independent client of quorvane-shield for tests: Debian's python3-grpcio
with message classes generated at run time by protoc from the service's own
.proto and from grpc-proto's health.proto; reflection through
tools/rpcclient."""
import importlib.util
import os
import pathlib
import sys
import tempfile

import grpc

TOP = pathlib.Path(__file__).resolve().parents[3]
GRPC_PROTO_ROOT = "/usr/share/grpc-proto"
SERVICE = "quorvane.ostralune.shield.v1.QuorvaneShield"

UNARY = {
    "FetchQuorvaneShieldStatus": ("Empty", "FetchQuorvaneShieldStatusResponse"),
    "InitEdlp": ("InitEdlpRequest", "OperationResponse"),
    "EnableEdlp": ("Empty", "OperationResponse"),
    "DisableEdlp": ("Empty", "OperationResponse"),
    "ParseFileText": ("ParseFileTextRequest", "ParseFileTextResponse"),
    "InitAntiVirus": ("InitAntiVirusRequest", "OperationResponse"),
    "EnableAntiVirus": ("Empty", "OperationResponse"),
    "DisableAntiVirus": ("Empty", "OperationResponse"),
    "AntiVirusStopScanning": ("Empty", "OperationResponse"),
    "AntiVirusQuarantineFile": ("AntiVirusQuarantineFileRequest", "OperationResponse"),
    "AntiVirusRecoverFile": ("AntiVirusRecoverFileRequest", "OperationResponse"),
    "AntiVirusDeleteQuarantineZoneItem": ("AntiVirusDeleteQuarantineZoneItemRequest", "OperationResponse"),
    "FetchActivatedApp": ("Empty", "FetchActivatedAppResponse"),
    "FetchRunningApps": ("Empty", "FetchRunningAppsResponse"),
}
STREAM = {
    "AntiVirusScanFiles": ("AntiVirusScanFilesRequest", "AntiVirusScanResult"),
    "AntiVirusScanDirs": ("AntiVirusScanDirsRequest", "AntiVirusScanResult"),
}


def _rpc_module():
    found = importlib.util.spec_from_file_location("quorvane_rpc", str(TOP / "tools" / "rpcclient" / "quorvane_rpc.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class Modules:
    """Message modules, generated once per process (protoc and the module
    loader of tools/rpcclient)."""

    def __init__(self):
        self.rpc = _rpc_module()
        self.tmp = tempfile.mkdtemp(prefix="shield-client-")
        self.rpc.run_protoc(["-I", str(TOP), "--python_out", self.tmp, "proto/quorvane_shield.proto"])
        self.rpc.run_protoc(["-I", GRPC_PROTO_ROOT, "--python_out", self.tmp, "grpc/health/v1/health.proto"])
        sys.path.insert(0, self.tmp)
        self.shield = self.rpc.load_module("quorvane_shield_pb2",
                                           os.path.join(self.tmp, "proto", "quorvane_shield_pb2.py"))
        self.health = self.rpc.load_module("qv_health_pb2",
                                           os.path.join(self.tmp, "grpc", "health", "v1", "health_pb2.py"))
        from google.protobuf import empty_pb2
        self.empty = empty_pb2


_modules = None


def modules():
    global _modules
    if _modules is None:
        _modules = Modules()
    return _modules


class ShieldClient:
    def __init__(self, sock, timeout=30):
        self.m = modules()
        self.channel = grpc.insecure_channel(
            "unix://" + sock,
            options=[("grpc.max_send_message_length", 200 * 1024 * 1024),
                     ("grpc.max_receive_message_length", 200 * 1024 * 1024)])
        self.timeout = timeout

    def close(self):
        self.channel.close()

    def _cls(self, name):
        if name == "Empty":
            return self.m.empty.Empty
        return getattr(self.m.shield, name)

    def call(self, method, timeout=None, **fields):
        req_name, reply_name = UNARY[method]
        req = self._cls(req_name)(**fields)
        stub = self.channel.unary_unary(
            "/%s/%s" % (SERVICE, method),
            request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=self._cls(reply_name).FromString)
        return stub(req, timeout=timeout or self.timeout)

    def call_raw(self, method, payload, timeout=None):
        """Sends raw bytes as the request (size limits, bad encodings)."""
        _, reply_name = UNARY[method]
        stub = self.channel.unary_unary(
            "/%s/%s" % (SERVICE, method),
            request_serializer=lambda b: b,
            response_deserializer=self._cls(reply_name).FromString)
        return stub(payload, timeout=timeout or self.timeout)

    def stream(self, method, timeout=None, **fields):
        req_name, reply_name = STREAM[method]
        req = self._cls(req_name)(**fields)
        stub = self.channel.unary_stream(
            "/%s/%s" % (SERVICE, method),
            request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=self._cls(reply_name).FromString)
        return stub(req, timeout=timeout)

    def health(self, service=SERVICE):
        h = self.m.health
        stub = self.channel.unary_unary(
            "/grpc.health.v1.Health/Check",
            request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=h.HealthCheckResponse.FromString)
        reply = stub(h.HealthCheckRequest(service=service), timeout=self.timeout)
        return h.HealthCheckResponse.ServingStatus.Name(reply.status)

    def reflected_services(self):
        refl = self.m.rpc.Reflection(self.channel, [], self.timeout, self.m.tmp)
        return refl.services()


def main(argv):
    """shield_client.py SOCK METHOD [field=value ...]: one call, replies printed.
    Repeated fields take comma-separated values."""
    if len(argv) < 3:
        print(main.__doc__)
        return 2
    sock, method = argv[1], argv[2]
    c = ShieldClient(sock, timeout=1800)
    names = UNARY.get(method) or STREAM.get(method)
    if not names:
        print("unknown method " + method)
        return 2
    fields = {}
    desc = c._cls(names[0]).DESCRIPTOR
    for arg in argv[3:]:
        key, _, value = arg.partition("=")
        field = desc.fields_by_name[key]
        if field.label == field.LABEL_REPEATED:
            fields[key] = value.split(",")
        elif field.type == field.TYPE_BOOL:
            fields[key] = value in ("1", "true", "yes")
        elif field.type in (field.TYPE_UINT32, field.TYPE_INT32):
            fields[key] = int(value)
        else:
            fields[key] = value
    try:
        if method in STREAM:
            for reply in c.stream(method, **fields):
                print(reply)
        else:
            print(c.call(method, **fields))
    except grpc.RpcError as e:
        print("%s: %s" % (e.code().name, e.details()))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
