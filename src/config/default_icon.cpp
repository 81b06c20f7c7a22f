/*
 * Builds an image by copying the embedded pixel table; one constant gives both width and height
 * because the icon is square.
 */
#include "config/default_icon.h"

#include <iterator>

#include "config/embedded_data.h"

namespace corvane::config {

base::Image default_window_icon() {
  base::Image image;
  image.width = embedded::kDefaultIconSide;
  image.height = embedded::kDefaultIconSide;
  image.rgba.assign(std::begin(embedded::kDefaultIconRgba), std::end(embedded::kDefaultIconRgba));
  return image;
}

}  // namespace corvane::config
