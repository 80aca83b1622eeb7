#!/usr/bin/python3
"""quorvane_rpc.py --agent against a stand-in of the agent's desktop service
on loopback (QUORVANE_ZV_GUI_PORT moves it): the checkout's schema with its
two import roots gives all 11 methods, a call reaches the method's path with
the request encoded and no token metadata, and the reply prints as JSON.
Run by ctest."""
import contextlib
import io
import json
import os
import pathlib
import sys
import tempfile
import unittest
from concurrent import futures

import grpc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import quorvane_rpc as rpc  # noqa: E402

SERVICE = "ostralune.QuorvaneOstraluneService"


class AgentService(grpc.GenericRpcHandler):
    """Answers every method with a scripted reply and records the calls."""

    def __init__(self, pool):
        self.pool, self.calls, self.replies = pool, [], {}

    def service(self, details):
        if not details.method.startswith(f"/{SERVICE}/"):
            return None
        name = details.method.rsplit("/", 1)[1]
        method = self.pool.FindServiceByName(SERVICE).methods_by_name[name]
        request_class = rpc.message_class(self.pool, method.input_type)
        reply_class = rpc.message_class(self.pool, method.output_type)

        def handle(request, context):
            self.calls.append((details.method, dict(details.invocation_metadata), request))
            reply = reply_class()
            rpc.json_format.ParseDict(self.replies.get(name, {}), reply)
            return reply

        return grpc.unary_unary_rpc_method_handler(handle, request_deserializer=request_class.FromString,
                                                   response_serializer=lambda m: m.SerializeToString())


def run(*argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = rpc.main(list(argv))
    return code, out.getvalue(), err.getvalue()


class AgentClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as tmp:
            files = rpc.local_files(str(rpc.AGENT_PROTO), rpc.AGENT_IMPORT_ROOTS, tmp)
        cls.pool = rpc.build_pool(files)
        cls.handler = AgentService(cls.pool)
        cls.server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        cls.server.add_generic_rpc_handlers([cls.handler])
        cls.port = cls.server.add_insecure_port("127.0.0.1:0")
        cls.server.start()
        cls.saved_port = os.environ.get("QUORVANE_ZV_GUI_PORT")
        os.environ["QUORVANE_ZV_GUI_PORT"] = str(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop(None)
        if cls.saved_port is None:
            os.environ.pop("QUORVANE_ZV_GUI_PORT", None)
        else:
            os.environ["QUORVANE_ZV_GUI_PORT"] = cls.saved_port

    def setUp(self):
        self.handler.calls.clear()
        self.handler.replies.clear()

    def test_list_names_all_eleven_methods_from_the_checkout(self):
        code, out, err = run("--agent", "list")
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], f"{SERVICE}: 11 methods")
        self.assertIn("  DoQuarantineOperation(AvScanningThreatItem) returns (AvOperationResponse)", lines)
        self.assertEqual(self.handler.calls, [])  # no reflection asked

    def test_calls_reach_the_method_without_token_and_print_the_reply(self):
        cases = [
            # method, request JSON, scripted reply, printed reply
            ("GetModuleStatus", "{}", {"success": True, "av_module_enabled": True},
             {"success": True, "avModuleEnabled": True}),
            ("DoQuarantineOperation", '{"uuid": "9d02", "filePath": "/Users/Shared/eicar.com"}',
             {"success": True, "message": "done"}, {"success": True, "message": "done"}),
            ("GetAvQuarantineZoneItems", "{}", {"success": True, "items": [{"uuid": "9d02", "av_type": "THREAT_TYPE_TROJAN"}]},
             {"success": True, "items": [{"uuid": "9d02", "avType": "THREAT_TYPE_TROJAN"}]}),
        ]
        for method, body, reply, printed in cases:
            with self.subTest(method):
                self.handler.calls.clear()
                self.handler.replies[method] = reply
                code, out, err = run("--agent", "call", method, "--json", body)
                self.assertEqual(code, 0, err)
                self.assertEqual(json.loads(out), printed)
                path, metadata, request = self.handler.calls[0]
                self.assertEqual(path, f"/{SERVICE}/{method}")
                self.assertNotIn("quorvane-token", metadata)
                self.assertEqual(json.loads(rpc.json_format.MessageToJson(request) or "{}"), json.loads(body))

    def test_a_request_field_the_schema_lacks_is_refused_before_any_call(self):
        code, _, err = run("--agent", "call", "DoQuarantineOperation", "--json", '{"path": "/x"}')
        self.assertEqual(code, 1)
        self.assertIn("bad request body for AvScanningThreatItem", err)
        self.assertEqual(self.handler.calls, [])


if __name__ == "__main__":
    unittest.main()
