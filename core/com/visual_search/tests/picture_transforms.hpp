// What people do to a picture before they ask for it: the copies a picture search must still
// trace to their source. Each takes a BGR or BGRA picture and gives the copy as it would be saved
// (a JPEG transform gives the encoded bytes' decoding back, so the copy can be written as PNG).
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace vandrelle::com::visual_search::test_pictures {

// A picture with transparency laid on the neutral grey the search composes it on.
inline cv::Mat opaque(const cv::Mat& img) {
  if (img.channels() != 4) return img;
  cv::Mat out(img.size(), CV_8UC3);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      const cv::Vec4b p = img.at<cv::Vec4b>(y, x);
      for (int c = 0; c < 3; ++c)
        out.at<cv::Vec3b>(y, x)[c] = static_cast<uchar>((p[c] * p[3] + 128 * (255 - p[3]) + 127) / 255);
    }
  return out;
}

inline cv::Mat jpeg_round_trip(const cv::Mat& img, int quality) {
  std::vector<uchar> bytes;
  cv::imencode(".jpg", opaque(img), bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

// Half the picture's area, off centre (a person keeps the part that matters, seldom the middle).
inline cv::Mat crop_half(const cv::Mat& img) {
  const int w = static_cast<int>(img.cols * 0.71), h = static_cast<int>(img.rows * 0.71);
  return img(cv::Rect(img.cols / 10, img.rows / 5, std::min(w, img.cols - img.cols / 10),
                      std::min(h, img.rows - img.rows / 5)))
      .clone();
}

inline cv::Mat scaled(const cv::Mat& img, double factor) {
  cv::Mat out;
  cv::resize(img, out, {}, factor, factor, cv::INTER_AREA);
  return out;
}

// Turned about its centre on a canvas that holds the whole turned picture, the corners filled
// with black (what an editor's "rotate" gives).
inline cv::Mat rotated(const cv::Mat& img, double degrees) {
  const cv::Point2f centre(img.cols / 2.0f, img.rows / 2.0f);
  cv::Mat m = cv::getRotationMatrix2D(centre, degrees, 1.0);
  const cv::Rect2f box = cv::RotatedRect(centre, img.size(), static_cast<float>(degrees)).boundingRect2f();
  m.at<double>(0, 2) += box.width / 2.0 - centre.x;
  m.at<double>(1, 2) += box.height / 2.0 - centre.y;
  cv::Mat out;
  cv::warpAffine(img, out, m, box.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 255));
  return out;
}

// A photograph of the picture taken from the side: the far edge a quarter shorter.
inline cv::Mat perspective(const cv::Mat& img) {
  const float w = static_cast<float>(img.cols), h = static_cast<float>(img.rows);
  const cv::Point2f from[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  const cv::Point2f to[4] = {{0, 0}, {w, 0.12f * h}, {w, 0.88f * h}, {0, h}};
  cv::Mat out;
  cv::warpPerspective(img, out, cv::getPerspectiveTransform(from, to), img.size(), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 255));
  return out;
}

inline cv::Mat grey(const cv::Mat& img) {
  cv::Mat g;
  cv::cvtColor(opaque(img), g, cv::COLOR_BGR2GRAY);
  return g;
}

inline cv::Mat blurred(const cv::Mat& img, double sigma_px) {
  cv::Mat out;
  cv::GaussianBlur(img, out, {0, 0}, sigma_px);
  return out;
}

// A caption over the bottom: a dark bar of a sixth of the height with white words on it.
inline cv::Mat captioned(const cv::Mat& img) {
  cv::Mat out = opaque(img).clone();
  const int bar = std::max(8, out.rows / 6);
  cv::rectangle(out, cv::Rect(0, out.rows - bar, out.cols, bar), cv::Scalar(20, 20, 20), cv::FILLED);
  const double font = bar / 40.0;
  cv::putText(out, "When we went to the lake, summer", {bar / 3, out.rows - bar / 3},
              cv::FONT_HERSHEY_SIMPLEX, font, cv::Scalar(255, 255, 255), std::max(1, bar / 16), cv::LINE_AA);
  return out;
}

// The picture shown in a window of a 1600 x 1000 screen shot, its width 40 % of the screen's:
// a title bar, a side panel with lines of text, a task bar.
inline cv::Mat in_screenshot(const cv::Mat& img, int seed = 0) {
  cv::Mat screen(1000, 1600, CV_8UC3, cv::Scalar(236, 236, 236));
  cv::rectangle(screen, cv::Rect(0, 0, 1600, 36), cv::Scalar(60, 60, 60), cv::FILLED);
  cv::rectangle(screen, cv::Rect(0, 964, 1600, 36), cv::Scalar(40, 40, 48), cv::FILLED);
  cv::rectangle(screen, cv::Rect(0, 36, 300, 928), cv::Scalar(250, 250, 250), cv::FILLED);
  for (int line = 0; line < 24; ++line)
    cv::putText(screen, "Pictures/2024/holiday_" + std::to_string(line * 7 + seed) + ".jpg",
                {16, 70 + 36 * line}, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(30, 30, 30), 1, cv::LINE_AA);
  cv::putText(screen, "Image Viewer", {700, 25}, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(240, 240, 240), 1,
              cv::LINE_AA);
  const cv::Mat src = opaque(img);
  const int w = 640;  // 40 % of 1600
  const int h = std::max(1, static_cast<int>(std::lround(src.rows * static_cast<double>(w) / src.cols)));
  cv::Mat shown;
  cv::resize(src, shown, {w, std::min(h, 900)}, 0, 0, cv::INTER_AREA);
  if (shown.channels() == 1) cv::cvtColor(shown, shown, cv::COLOR_GRAY2BGR);
  shown.copyTo(screen(cv::Rect(500, 50, shown.cols, shown.rows)));
  return screen;
}

struct Transform {
  std::string name;
  std::function<cv::Mat(const cv::Mat&)> apply;
  bool weak = false;  // keeps the whole picture, only its pixels change
};

// The copies a search must find: the very same picture under a new name, then nine transforms.
inline std::vector<Transform> copy_transforms() {
  return {
      {"identical", [](const cv::Mat& m) { return m.clone(); }, true},
      {"crop-half", crop_half},
      {"scale0.33", [](const cv::Mat& m) { return scaled(m, 0.33); }, true},
      {"rotate25", [](const cv::Mat& m) { return rotated(m, 25); }},
      {"perspective", perspective},
      {"grey", grey, true},
      {"jpeg15", [](const cv::Mat& m) { return jpeg_round_trip(m, 15); }, true},
      {"blur2px", [](const cv::Mat& m) { return blurred(m, 2.0); }, true},
      {"caption", captioned},
      {"screenshot40", [](const cv::Mat& m) { return in_screenshot(m); }},
  };
}

}  // namespace vandrelle::com::visual_search::test_pictures
