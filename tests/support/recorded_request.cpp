/*
 * Copies each request the channel reports into an owned RecordedRequest, data bytes included, and
 * finds the first logged request with a given operation and selector.
 */
#include "support/recorded_request.h"

namespace torvane::fakes {

void RequestLog::OnRequest(const RequestRecord& record) {
  requests.push_back({record.op, record.selector, record.length,
                      std::vector<std::uint8_t>(record.data.begin(), record.data.end()),
                      record.status});
}

std::optional<std::size_t> FirstRequest(const std::vector<RecordedRequest>& requests, RequestOp op,
                                        std::uint32_t selector, std::size_t from) {
  // Starting at from lets a test find the next match by passing the last index plus one; a from at
  // or past the end gives nullopt.
  for (std::size_t i = from; i < requests.size(); ++i) {
    if (requests[i].op == op && requests[i].selector == selector) return i;
  }
  return std::nullopt;
}

}  // namespace torvane::fakes
