/*
 * Hands one picture from document extraction to text recognition: decoded pixels are viewed in
 * place, encoded bytes are decoded to RGB first, and a failure on either path is reduced to its
 * message.
 */
#include "core/ocr/picture.hpp"

#include "core/ocr/image.hpp"
#include "core/ocr/ocr.hpp"

namespace vandrelle::ocr {

std::expected<std::string, extract::Error> recognize_picture(const extract::Picture& picture) {
  std::expected<std::string, OcrError> text;
  // A positive size without pixels also takes this branch and fails the length check below.
  if (!picture.pixels.empty() || picture.width > 0 || picture.height > 0) {
    ImageView view;
    view.width = static_cast<std::uint32_t>(std::max(picture.width, 0));
    view.height = static_cast<std::uint32_t>(std::max(picture.height, 0));
    view.channels = static_cast<std::uint32_t>(picture.components);
    view.data = picture.pixels.data();
    view.stride_bytes = static_cast<std::size_t>(view.width) * view.channels;
    // Keeps reads inside the buffer: 100 x 50 with 3 components needs 300 * 50 = 15,000 bytes.
    if (picture.pixels.size() < view.stride_bytes * view.height)
      return std::unexpected(
          extract::Error{OcrError::preprocess("pixel data shorter than the picture").message()});
    text = ocr_image_text(view);
  } else {
    auto decoded = decode_picture(
        std::span(reinterpret_cast<const std::uint8_t*>(picture.encoded.data()), picture.encoded.size()));
    if (!decoded) return std::unexpected(extract::Error{decoded.error().message()});
    // The view borrows the pixels of decoded, so recognition has to run before this branch ends.
    ImageView view;
    view.width = decoded->width;
    view.height = decoded->height;
    view.channels = 3;
    view.data = decoded->pixels.data();
    view.stride_bytes = static_cast<std::size_t>(decoded->width) * 3;
    text = ocr_image_text(view);
  }
  if (!text) return std::unexpected(extract::Error{text.error().message()});
  return std::move(*text);
}

void install_picture_recognizer() { extract::set_picture_recognizer(recognize_picture); }

}  // namespace vandrelle::ocr
