// The management client against the stand-in server, beside a bare libcurl
// request with the same settings (the peer): what the envelope, the cookie
// jar, the common parameters and the own certificate check cost. Also the
// envelope decoder beside nlohmann's plain parse.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "qv/net/http_client.h"
#include "qv/net/response.h"
#include "qv/net/sandbox.h"

namespace {

// libcurl takes any return other than the offered size as a write error, so returning the full
// size drops the body and lets the transfer go on. Without a callback the body would go to
// standard output.
size_t Sink(char*, size_t size, size_t n, void*) { return size * n; }

void BM_ManagementGet(benchmark::State& state) {
  auto& box = qv::net::testing::SharedSandbox();
  box.Reset();
  for (auto _ : state) {
    // The client is obtained inside the loop, so its cost is part of the measured time, as
    // curl_easy_init is for the peer.
    qv::net::Reply r = qv::net::Get(qv::Context::Background(), qv::net::CreateQuorVaneHttpClient(), "/api/bench");
    if (!r.ok()) state.SkipWithError(r.err.Text().c_str());
  }
}
BENCHMARK(BM_ManagementGet)->Unit(benchmark::kMillisecond);

void BM_PeerLibcurlGet(benchmark::State& state) {
  auto& box = qv::net::testing::SharedSandbox();
  std::string url = box.server->BaseURL() + "/api/bench";
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, box.server->CAPath().c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Together these two rule out reuse: the first refuses an existing connection, the second
    // closes this one afterwards. Each iteration therefore pays for a full connect and TLS
    // handshake.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Sink);
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("libcurl request failed");
    curl_easy_cleanup(h);
  }
}
BENCHMARK(BM_PeerLibcurlGet)->Unit(benchmark::kMillisecond);

// Builds a reply whose data array has the given number of equal objects, with a comma before each
// but the first; 0 gives an empty array.
std::string Envelope(size_t items) {
  std::string data = "[";
  for (size_t i = 0; i < items; i++) data += (i ? "," : "") + std::string(R"({"key":"firewall","level":2,"enable":true})");
  return R"({"code":0,"action":"","message":"ok","data":)" + data + "]}";
}

void BM_DecodeResponse(benchmark::State& state) {
  std::string text = Envelope(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qv::net::DecodeResponse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// One item shows mostly the fixed cost of a call, 10000 the cost per item. The peer below uses the
// same sizes and text.
BENCHMARK(BM_DecodeResponse)->Arg(1)->Arg(10000);

void BM_PeerNlohmannParse(benchmark::State& state) {
  std::string text = Envelope(static_cast<size_t>(state.range(0)));
  // The last argument turns exceptions off, so malformed text would give a discarded value instead
  // of a throw.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text, nullptr, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PeerNlohmannParse)->Arg(1)->Arg(10000);

}  // namespace
