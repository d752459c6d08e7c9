// SPDX-License-Identifier: MIT
// The straightforward viewer loop, the yardstick for trimosa_view's frame
// rate: open, read, show, compose with the plain byte loop, show, wait.
#include "cpu_kernels.hpp"
#include "panel_composite.hpp"

#include <opencv2/highgui.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    cv::VideoCapture capture(argv[1]);
    if (!capture.isOpened())
        return 1;
    const int panel_width = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)) / 3;
    const int rows = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    cv::Mat composite(rows, panel_width, CV_8UC3);
    cv::Mat frame;
    for (int counter = 0;; counter++) {
        if (!capture.read(frame)) {
            capture.set(cv::CAP_PROP_POS_FRAMES, 0);
            counter = 0;
            if (!capture.read(frame))
                return 1;
        }
        cv::imshow("rgb", frame);
        compose_panels_with(panel_row_kernels().front().row, frame, composite, panel_width, rows);
        cv::imshow("enc", composite);
        std::printf("\rframe: %05d", counter);
        std::fflush(stdout);
        if ((cv::waitKey(40) & 0xff) == 27)
            return 0;
    }
}
