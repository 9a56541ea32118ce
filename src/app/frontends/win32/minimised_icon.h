// Where the minimised dialog draws its icon: centred in the client area, in
// signed arithmetic with division truncating toward zero.
#pragma once

namespace torvane {

struct IconOrigin {
  int x = 0;
  int y = 0;
};

constexpr IconOrigin CentredIconOrigin(int clientWidth, int clientHeight, int iconWidth,
                                       int iconHeight) {
  return {(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}

}  // namespace torvane
