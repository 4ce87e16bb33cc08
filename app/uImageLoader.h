// Loads theme pictures into the window's picture controls (QLabel): ".gif"
// animated, ".png" and everything else (JPEG, BMP) by Qt's image readers.
// A missing file or one that does not decode leaves the old picture.
// Main thread only.
#pragma once

#include <string>

#include "service/uServiceManager.h"

class QLabel;

class TImageLoader : public TImageLoaderBase {
  public:
    // AImgCtrl is a QLabel*.
    void LoadImg(void* AImgCtrl, const std::string& AImgFile) override;

    // The label property that names the file of the picture it shows.
    static constexpr const char* kFileProperty = "ecPictureFile";

    // The same for callers that hold the label; true when a picture was set.
    static bool LoadInto(QLabel* ALabel, const std::string& AImgFile);
};
