// SPDX-License-Identifier: MIT
// Draws a small colour scene and writes it as a three-panel picture: its red,
// green and blue planes as three grey panels side by side, so that the panel
// composite of the picture is the scene again.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>

namespace {

constexpr int width = 240;
constexpr int height = 160;

cv::Mat draw_scene()
{
    cv::Mat scene(height, width, CV_8UC3);
    for (int y = 0; y < height; y++) {
        const int t = 255 * y / height;
        scene.row(y).setTo(cv::Scalar(255 - t / 3, 160 - t / 4, 60 + t / 2));
    }
    cv::circle(scene, {185, 40}, 22, {40, 220, 255}, cv::FILLED, cv::LINE_AA);
    cv::ellipse(scene, {60, 175}, {150, 70}, 0, 0, 360, {40, 150, 30}, cv::FILLED, cv::LINE_AA);
    cv::ellipse(scene, {210, 185}, {130, 75}, 0, 0, 360, {30, 110, 60}, cv::FILLED, cv::LINE_AA);
    cv::rectangle(scene, {95, 88}, {135, 120}, {30, 30, 200}, cv::FILLED);
    const cv::Point roof[] = {{90, 90}, {115, 68}, {140, 90}};
    cv::fillConvexPoly(scene, roof, 3, {20, 60, 120}, cv::LINE_AA);
    cv::rectangle(scene, {109, 102}, {121, 120}, {200, 230, 240}, cv::FILLED);
    cv::putText(scene, "trimosa", {12, 150}, cv::FONT_HERSHEY_SIMPLEX, 0.7, {255, 255, 255}, 2,
                cv::LINE_AA);
    return scene;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: make_sample PICTURE\n", stderr);
        return 2;
    }
    cv::Mat planes[3];
    cv::split(draw_scene(), planes);
    cv::Mat panels;
    cv::hconcat(std::vector<cv::Mat>{planes[2], planes[1], planes[0]}, panels);
    if (!cv::imwrite(argv[1], panels)) {
        std::fprintf(stderr, "make_sample: can't write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
