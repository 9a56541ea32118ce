// One record of a control request for every double and observer in the
// tests, kept after the request was made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "channel/control_channel.h"

namespace torvane::fakes {

struct RecordedRequest {
  RequestOp op;
  std::uint32_t selector;
  std::uint32_t length;            // Set/Get: the data length; Length: the length answered
  std::vector<std::uint8_t> data;  // Set: bytes sent; Get: bytes answered (none on failure)
  HRESULT status;
};

// Keeps every request the channel makes, in order.
class RequestLog final : public RequestObserver {
 public:
  void OnRequest(const RequestRecord& record) override;
  std::vector<RecordedRequest> requests;
};

// The position (from 0) in requests of the first one matching op and
// selector, if any.
std::optional<std::size_t> FirstRequest(const std::vector<RecordedRequest>& requests, RequestOp op,
                                        std::uint32_t selector, std::size_t from = 0);

}  // namespace torvane::fakes
