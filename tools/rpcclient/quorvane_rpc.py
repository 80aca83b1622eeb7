#!/usr/bin/python3
"""Test client of quorvane-service's desktop-client interface (server.QuorVane)
and, with --agent, of the agent's (ostralune.QuorvaneOstraluneService).

  quorvane_rpc.py list [SERVICE]
  quorvane_rpc.py call METHOD [--json BODY]
  quorvane_rpc.py stream METHOD [--json BODY] [--count N]
  quorvane_rpc.py --agent call GetModuleStatus

The schema comes from the server through reflection, or from a local file
with --proto. BODY is JSON text, @FILE or - for standard input. Every call,
reflection included, carries the metadata quorvane-user and quorvane-token;
the token is given with --token or read from --token-file (default: the file
named by QUORVANE_RPC_CONF). A failed call prints its status, for example
"INVALID_ARGUMENT: missing metadata", and exits with 1.

--agent calls the agent's service on 127.0.0.1:31056 (QUORVANE_ZV_GUI_PORT
moves it) with the checkout's schema (proto/quorvane_ostralune.proto): the
agent has no reflection and no token; it admits root and the console user.
"""
import argparse
import getpass
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

DEFAULT_ADDR = "127.0.0.1:31055"
DEFAULT_SERVICE = "server.QuorVane"
PROTO_DIR = pathlib.Path(__file__).resolve().parents[2] / "proto"
AGENT_PORT = 31056
AGENT_SERVICE = "ostralune.QuorvaneOstraluneService"
AGENT_PROTO = PROTO_DIR / "quorvane_ostralune.proto"
# The agent's schema imports its policy enumerations by their own root.
AGENT_IMPORT_ROOTS = [PROTO_DIR, PROTO_DIR / "agent"]
GRPC_PROTO_ROOT = "/usr/share/grpc-proto"
REFLECTION_PROTO = "grpc/reflection/v1alpha/reflection.proto"
REFLECTION_METHOD = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"


class ToolError(Exception):
    pass


def status_name(code):
    """INVALID_ARGUMENT for 3, as gRPC prints status codes."""
    for status in grpc.StatusCode:
        if status.value[0] == code:
            return status.name
    return str(code)


def protoc():
    path = shutil.which("protoc") or "/usr/bin/protoc"
    if not os.access(path, os.X_OK):
        raise ToolError("protoc not found (install protobuf-compiler)")
    return path


def run_protoc(args):
    done = subprocess.run([protoc()] + args, capture_output=True, text=True)
    if done.returncode != 0:
        raise ToolError("protoc failed: " + done.stderr.strip())


def load_module(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def reflection_module(tmp):
    # Generated under a private name: "grpc.reflection..." would be looked up
    # inside the installed grpc package.
    run_protoc(["-I", GRPC_PROTO_ROOT, "--python_out", tmp, REFLECTION_PROTO])
    return load_module("qv_reflection_pb2", pathlib.Path(tmp) / REFLECTION_PROTO.replace(".proto", "_pb2.py"))


class Reflection:
    """One-question-per-call client of the standard reflection service."""

    def __init__(self, channel, metadata, timeout, tmp):
        self._pb = reflection_module(tmp)
        self._call = channel.stream_stream(REFLECTION_METHOD)
        self._metadata = metadata
        self._timeout = timeout

    def _ask(self, **question):
        request = self._pb.ServerReflectionRequest(**question)
        replies = self._call(iter([request.SerializeToString()]), metadata=self._metadata,
                             timeout=self._timeout)
        for raw in replies:
            reply = self._pb.ServerReflectionResponse.FromString(raw)
            if reply.HasField("error_response"):
                err = reply.error_response
                raise ToolError(f"{status_name(err.error_code)}: {err.error_message}")
            return reply
        raise ToolError("reflection answered nothing")

    def services(self):
        return [s.name for s in self._ask(list_services="").list_services_response.service]

    def files_for(self, symbol):
        """The file that defines symbol and every file it imports."""
        files = {}
        pending = [("symbol", symbol)]
        while pending:
            kind, what = pending.pop()
            if kind == "symbol":
                reply = self._ask(file_containing_symbol=what)
            else:
                reply = self._ask(file_by_filename=what)
            for raw in reply.file_descriptor_response.file_descriptor_proto:
                fdp = descriptor_pb2.FileDescriptorProto.FromString(raw)
                files.setdefault(fdp.name, fdp)
            for fdp in list(files.values()):
                pending += [("file", d) for d in fdp.dependency if d not in files]
        return list(files.values())


def build_pool(files):
    pool = descriptor_pool.DescriptorPool()
    added = set()
    while len(added) < len(files):
        ready = [f for f in files if f.name not in added and all(d in added for d in f.dependency)]
        if not ready:
            raise ToolError("schema files import each other in a loop or miss an import")
        for fdp in ready:
            pool.Add(fdp)
            added.add(fdp.name)
    return pool


def local_files(proto, import_roots, tmp):
    """The schema file and its imports; the file is named relative to the
    first import root (default: its folder)."""
    roots = [str(r) for r in import_roots or []] or [os.path.dirname(os.path.abspath(proto)) or "."]
    out = os.path.join(tmp, "schema.pb")
    includes = [arg for r in roots for arg in ("-I", r)]
    run_protoc(includes + ["--include_imports", "--descriptor_set_out", out,
                           os.path.relpath(os.path.abspath(proto), os.path.abspath(roots[0]))])
    return list(descriptor_pb2.FileDescriptorSet.FromString(pathlib.Path(out).read_bytes()).file)


def message_class(pool, desc):
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(desc)
    return message_factory.MessageFactory(pool).GetPrototype(desc)


def read_token(args):
    if args.token is not None:
        return args.token
    path = args.token_file or os.environ.get("QUORVANE_RPC_CONF")
    if not path:
        return None
    try:
        return pathlib.Path(path).read_text().strip()
    except OSError as e:
        raise ToolError(f"cannot read token file {path}: {e.strerror}")


def call_metadata(args):
    if args.no_metadata:
        return None
    user = args.user
    if user is None:
        user = os.environ.get("QUORVANE_USER") or os.environ.get("SUDO_USER") or getpass.getuser()
    metadata = [("quorvane-user", user)]
    token = read_token(args)
    if token is not None:
        metadata.append(("quorvane-token", token))
    return metadata


def read_body(text):
    if text == "-":
        return sys.stdin.read()
    if text.startswith("@"):
        try:
            return pathlib.Path(text[1:]).read_text(encoding="utf-8")
        except OSError as e:
            raise ToolError(f"cannot read {text[1:]}: {e.strerror}")
    return text


class Session:
    def __init__(self, args, tmp):
        self.args = args = apply_defaults(args)
        self.channel = grpc.insecure_channel(args.addr)
        self.metadata = call_metadata(args)
        self.tmp = tmp
        self._reflection = None
        self._pool = None

    @property
    def reflection(self):
        if self._reflection is None:
            self._reflection = Reflection(self.channel, self.metadata, self.args.timeout, self.tmp)
        return self._reflection

    def pool(self):
        if self._pool is None:
            if self.args.proto:
                files = local_files(self.args.proto, self.args.import_root, self.tmp)
            else:
                files = self.reflection.files_for(self.args.service)
            self._pool = build_pool(files)
        return self._pool

    def service(self, name=None):
        name = name or self.args.service
        try:
            return self.pool().FindServiceByName(name)
        except KeyError:
            raise ToolError(f"service {name} is not in the schema")

    def method(self, name, streaming):
        svc = self.service()
        m = svc.methods_by_name.get(name)
        if m is None:
            raise ToolError(f"unknown method {name} of {svc.full_name}")
        if m.server_streaming != streaming:
            use = "stream" if m.server_streaming else "call"
            raise ToolError(f"{name} is {'server-streaming' if m.server_streaming else 'unary'}: use {use}")
        request = message_class(self.pool(), m.input_type)()
        try:
            json_format.Parse(read_body(self.args.json), request)
        except json_format.ParseError as e:
            raise ToolError(f"bad request body for {m.input_type.name}: {e}")
        reply_class = message_class(self.pool(), m.output_type)
        return f"/{svc.full_name}/{m.name}", request, reply_class

    def show(self, reply, indent):
        return json_format.MessageToJson(reply, including_default_value_fields=self.args.defaults,
                                         indent=indent, ensure_ascii=False)


def method_line(m):
    stream = "stream " if m.server_streaming else ""
    client = "stream " if m.client_streaming else ""
    return f"  {m.name}({client}{m.input_type.name}) returns ({stream}{m.output_type.name})"


def do_list(s):
    if not s.args.proto:
        for name in s.reflection.services():
            print(name)
    svc = s.service(s.args.target)
    print(f"{svc.full_name}: {len(svc.methods)} methods")
    for m in svc.methods:
        print(method_line(m))


def do_call(s):
    path, request, reply_class = s.method(s.args.target, streaming=False)
    call = s.channel.unary_unary(path, request_serializer=lambda m: m.SerializeToString(),
                                 response_deserializer=reply_class.FromString)
    print(s.show(call(request, metadata=s.metadata, timeout=s.args.timeout), 2))


def do_stream(s):
    path, request, reply_class = s.method(s.args.target, streaming=True)
    call = s.channel.unary_stream(path, request_serializer=lambda m: m.SerializeToString(),
                                  response_deserializer=reply_class.FromString)
    replies = call(request, metadata=s.metadata, timeout=s.args.stream_timeout)
    seen = 0
    for reply in replies:
        print(s.show(reply, None), flush=True)
        seen += 1
        if s.args.count and seen >= s.args.count:
            replies.cancel()
            break


def parser():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", action="store_true",
                    help=f"the agent's {AGENT_SERVICE} on 127.0.0.1:{AGENT_PORT}, with the checkout's schema")
    ap.add_argument("--addr", help=f"server address (default {DEFAULT_ADDR})")
    ap.add_argument("--user", help="quorvane-user value (default: QUORVANE_USER, SUDO_USER or login name)")
    ap.add_argument("--token", help="quorvane-token value")
    ap.add_argument("--token-file", help="file holding the token (default: QUORVANE_RPC_CONF)")
    ap.add_argument("--no-metadata", action="store_true", help="send neither user nor token")
    ap.add_argument("--service")
    ap.add_argument("--proto", help="local schema file instead of reflection")
    ap.add_argument("--import-root", action="append",
                    help="import root of --proto, may repeat; the first names the file (default: its folder)")
    ap.add_argument("--timeout", type=float, default=30, help="seconds for unary and reflection calls")
    ap.add_argument("--stream-timeout", type=float, default=None, help="seconds for a stream (default: none)")
    ap.add_argument("--defaults", action="store_true", help="print fields that hold zero values")
    sub = ap.add_subparsers(dest="command", required=True)
    ls = sub.add_parser("list", help="services, then the methods of one service")
    ls.add_argument("target", nargs="?", help="service (default --service)")
    for name in ("call", "stream"):
        p = sub.add_parser(name, help=f"{'unary' if name == 'call' else 'server-streaming'} method")
        p.add_argument("target", metavar="METHOD")
        p.add_argument("--json", default="{}", help="request as JSON, @FILE or - (default {})")
        if name == "stream":
            p.add_argument("--count", type=int, default=0, help="stop after N replies")
    return ap


def apply_defaults(args):
    """Fills what --agent or the service's defaults leave open."""
    if args.agent:
        port = os.environ.get("QUORVANE_ZV_GUI_PORT") or str(AGENT_PORT)
        args.addr = args.addr or f"127.0.0.1:{port}"
        args.service = args.service or AGENT_SERVICE
        if not args.proto:
            args.proto, args.import_root = str(AGENT_PROTO), AGENT_IMPORT_ROOTS
        # The agent asks the socket's owner, not a token.
        if args.token is None and args.token_file is None:
            args.no_metadata = True
    args.addr = args.addr or DEFAULT_ADDR
    args.service = args.service or DEFAULT_SERVICE
    return args


def main(argv=None):
    args = parser().parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="quorvane_rpc.") as tmp:
        try:
            session = Session(args, tmp)
            {"list": do_list, "call": do_call, "stream": do_stream}[args.command](session)
        except grpc.RpcError as e:
            print(f"{e.code().name}: {e.details()}", file=sys.stderr)
            return 1
        except ToolError as e:
            print(f"error: {e}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
