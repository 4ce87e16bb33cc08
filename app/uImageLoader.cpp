/*
 * Puts a picture file into a QLabel, scaled to the label: names ending in ".gif" play as a QMovie,
 * and others load as a QPixmap. Every check runs before the label is touched, so a failure leaves
 * it as it was.
 */
#include "app/uImageLoader.h"

#include <QFileInfo>
#include <QLabel>
#include <QMovie>
#include <QPixmap>

void TImageLoader::LoadImg(void* AImgCtrl, const std::string& AImgFile) {
    LoadInto(static_cast<QLabel*>(AImgCtrl), AImgFile);
}

bool TImageLoader::LoadInto(QLabel* ALabel, const std::string& AImgFile) {
    if (!ALabel) return false;
    const QString file = QString::fromStdString(AImgFile);
    const QFileInfo info(file);
    if (!info.isFile()) return false;
    // Extensions compare exactly, as the theme names its files.
    if (file.endsWith(QStringLiteral(".gif"))) {
        auto movie = std::make_unique<QMovie>(file);
        if (!movie->isValid()) return false;
        ALabel->setScaledContents(true);
        QMovie* old = ALabel->movie();
        movie->setParent(ALabel);
        ALabel->setMovie(movie.get());
        // The movie leaves the unique_ptr only once the label is its parent; the old movie is
        // deleted later, and only when the label owns it.
        movie.release()->start();
        ALabel->setProperty(kFileProperty, file);
        if (old && old->parent() == ALabel) old->deleteLater();
        return true;
    }
    QPixmap pic;
    if (!pic.load(file, file.endsWith(QStringLiteral(".png")) ? "PNG" : nullptr)) return false;
    ALabel->setScaledContents(true);
    ALabel->setPixmap(pic);
    ALabel->setProperty(kFileProperty, file);
    return true;
}
