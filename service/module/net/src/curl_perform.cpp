#include "qv/net/curl_perform.h"

namespace qv::net {

CURLcode PerformUnlessCancelled(const Context& ctx, CURL* h, bool& cancelled) {
  if (ctx.Cancelled()) {
    cancelled = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  if (curl_multi_add_handle(m, h) != CURLM_OK) rc = CURLE_FAILED_INIT;
  curl_waitfd wake{ctx.WakeFd(), CURL_WAIT_POLLIN, 0};
  const unsigned n_wake = wake.fd >= 0 ? 1 : 0;
  for (bool done = false; rc == CURLE_OK && !done;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
    } else if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(m, &left);
      rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
      done = true;
    } else if (curl_multi_poll(m, n_wake ? &wake : nullptr, n_wake, 1000, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
    } else if (ctx.Cancelled()) {
      cancelled = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
    }
  }
  curl_multi_remove_handle(m, h);
  curl_multi_cleanup(m);
  return rc;
}

}  // namespace qv::net
