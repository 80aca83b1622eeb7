"""Policies of the stand-in management server in readable form.

A policy file is JSON: one entry per path the agent fetches, each naming
its message type and holding the policy in the protobuf JSON mapping
(field names as in the schema, enumerations by name):

  {"/api/esec/config/av": {"type": "quorvane.ostralune.cfg.v2.AVCfg",
                           "policy": {"enable": true, ...}}, ...}

At start the schema under proto/agent is compiled with protoc into a
descriptor set, each policy is parsed against its message type and encoded
as the protobuf body served at its path. The same schema decodes the events
the agent posts, for the request log.
"""
import json
import pathlib
import shutil
import subprocess
import tempfile

PROTO_ROOT = pathlib.Path(__file__).resolve().parents[2] / "proto" / "agent"
SCHEMA_FILES = [
    "cfg/v1/screen_watermark.proto",
    "cfg/v2/av.proto",
    "cfg/v2/dlp.proto",
    "event/v2/av_event.proto",
    "event/v2/dlp_event.proto",
]


class PolicyError(Exception):
    pass


class Schema:
    """The agent's policy and event messages, compiled from the checkout."""

    def __init__(self, root=PROTO_ROOT):
        from google.protobuf import descriptor_pb2, descriptor_pool

        protoc = shutil.which("protoc") or "/usr/bin/protoc"
        with tempfile.TemporaryDirectory(prefix="qv-mgmt-schema-") as tmp:
            out = pathlib.Path(tmp) / "schema.pb"
            done = subprocess.run([protoc, "-I", str(root), "--include_imports", "--descriptor_set_out", str(out),
                                   *SCHEMA_FILES], capture_output=True, text=True)
            if done.returncode != 0:
                raise PolicyError("protoc failed: " + done.stderr.strip())
            files = descriptor_pb2.FileDescriptorSet.FromString(out.read_bytes()).file
        self.pool = descriptor_pool.DescriptorPool()
        for fdp in files:  # --include_imports lists every import before its user
            self.pool.Add(fdp)

    def message(self, type_name):
        from google.protobuf import message_factory

        try:
            desc = self.pool.FindMessageTypeByName(type_name)
        except KeyError:
            raise PolicyError(f"unknown message type {type_name}")
        if hasattr(message_factory, "GetMessageClass"):
            return message_factory.GetMessageClass(desc)()
        return message_factory.MessageFactory(self.pool).GetPrototype(desc)()

    def encode(self, type_name, policy):
        from google.protobuf import json_format

        msg = self.message(type_name)
        try:
            json_format.ParseDict(policy, msg)
        except json_format.ParseError as e:
            raise PolicyError(f"{type_name}: {e}")
        return msg.SerializeToString()

    def decode(self, type_name, body):
        """The message as a dict of schema field names; PolicyError when the
        body is no encoding of it."""
        from google.protobuf import json_format
        from google.protobuf.message import DecodeError

        msg = self.message(type_name)
        try:
            msg.ParseFromString(body)
        except DecodeError as e:
            raise PolicyError(f"undecodable {type_name}: {e}")
        return json_format.MessageToDict(msg, preserving_proto_field_name=True)


def load(path, schema):
    """{url path: protobuf body} of a policy file; PolicyError names the
    entry that is wrong."""
    try:
        entries = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        raise PolicyError(f"cannot read policies {path}: {e}")
    if not isinstance(entries, dict):
        raise PolicyError(f"{path}: want an object of paths")
    bodies = {}
    for url, entry in entries.items():
        if not url.startswith("/") or not isinstance(entry, dict) or "type" not in entry:
            raise PolicyError(f"{path}: entry {url!r} wants a path and an object with type and policy")
        try:
            bodies[url] = schema.encode(entry["type"], entry.get("policy", {}))
        except PolicyError as e:
            raise PolicyError(f"{path}: {url}: {e}")
    return bodies
