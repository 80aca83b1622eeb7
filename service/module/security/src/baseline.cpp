// Running the configured checks, reporting them, and repairing one item.
#include <fmt/format.h>

#include "qv/context.h"
#include "qv/net/api.h"
#include "qv/security/security.h"
#include "qv/service/logger.h"

namespace qv::security {
namespace {

std::string Describe(const std::vector<CheckItem>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    const CheckItem& c = items[i];
    if (i) out += ' ';
    out += fmt::format("{{Name:{} Title:{} Level:{} Message:{} Link:{} Repairable:{} NeedManual:{} Data:{}}}", c.Name,
                       c.Title, c.Level, c.Message, c.Link, c.Repairable, c.NeedManual,
                       c.Data ? c.Data->dump() : std::string("<nil>"));
  }
  return out + "]";
}

// The doubled braces are fmt's escape for literal ones. Types 1 and 2 with a minimum length of 8
// print as "{SpecialCharacterTypes:[1 2] MinLength:8}"; an entry without complexity settings
// prints "<nil>".
std::string Describe(const SecurityConfig& c) {
  std::string pwd = "<nil>";
  if (c.PWDComplexity) {
    std::string types;
    for (int t : c.PWDComplexity->SpecialCharacterTypes) types += (types.empty() ? "" : " ") + std::to_string(t);
    pwd = fmt::format("{{SpecialCharacterTypes:[{}] MinLength:{}}}", types, c.PWDComplexity->MinLength);
  }
  return fmt::format("{{Key:{} Level:{} Enable:{} Link:{} Repairable:{} PWDComplexity:{}}}", c.Key, c.Level, c.Enable,
                     c.Link, c.Repairable, pwd);
}

}  // namespace

// checker_ copies from o_.checker because options has already been moved from by then. That relies
// on o_ being declared before checker_ in the class.
Baseline::Baseline(BaselineOptions options)
    : o_(std::move(options)),
      checker_(o_.checker),
      reports_([](const std::string& name, const Error& why) { QVLOGLN(name, "failed:", why); }) {}

// The report tasks hold a plain pointer to this object and use o_, so they must end before the
// members go.
Baseline::~Baseline() { reports_.Close(); }

std::vector<SecurityConfig> Baseline::Config() {
  auto list = o_.config ? o_.config() : net::GetSecurityConfig(Context::Background());
  if (!list.ok()) {
    QVLOGLN("get security config failed:", list.error());
    return {};
  }
  return *list;
}

void Baseline::ReportRisk(const std::vector<CheckItem>& items) {
  Error err;
  if (o_.report) {
    err = o_.report(items);
  } else {
    auto sent = net::SendSecurityList(Context::Background(), nlohmann::json(items));
    err = sent.error();
  }
  if (!err.ok()) QVLOGLN("report security risk failed:", err);
}

std::vector<CheckItem> Baseline::CheckRisk() {
  std::vector<CheckItem> items = checker_.CheckSecurityRisk(Config());
  // The task takes its own copy of the items, since the caller gets the list back while the report
  // may still be running.
  reports_.Go("baseline-report", [this, items] { ReportRisk(items); });
  QVLOG("SecurityRisk: {}\n", Describe(items));
  return items;
}

FixResult Baseline::FixRisk(const std::string& key) {
  std::vector<SecurityConfig> list = Config();
  auto entry = getSecurityConfigByKey(list, key);
  if (!entry) return {};
  if (Error err = checker_.FixSecurityRisk(list, key); !err.ok()) return {std::nullopt, err};
  SecurityConfig one = *entry;
  // CheckSecurityRisk skips disabled entries. Enabling this copy lets a repair of a switched-off
  // item still return its state; the configured entry stays as it was.
  one.Enable = true;
  auto items = checker_.CheckSecurityRisk({one});
  // The one entry is enabled, so an empty list means its key has no branch in CheckByKey.
  // FixSecurityRisk gives no error for such a key, which is why it is caught here.
  if (items.empty()) return {std::nullopt, Error("check risk falied, config: " + Describe(*entry))};
  return {std::move(items.front()), Error()};
}

}  // namespace qv::security
