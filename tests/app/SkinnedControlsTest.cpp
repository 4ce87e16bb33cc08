// The picture-drawn controls of the main window: progress bar layout and
// hints, slider geometry and events, wave-form drawing.
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QMovie>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "app/uImageLoader.h"
#include "app/uProgressBarEx.h"
#include "app/uSlideTrackBar.h"
#include "app/uWaveMediaViewer.h"

namespace {

struct BarCase {
    int Direction, Progress;
    QRect Fore, Back;  // expected geometry of the two panels
};

TEST(ProgressBarExTest, PanelsFollowDirectionAndProgress) {
    // The last case works out as 20 * (100 - 75) / 100 = 5: with direction 4 the back panel keeps
    // the unfilled share of the height.
    const BarCase cases[] = {
        {1, 50, QRect(0, 0, 100, 20), QRect(0, 0, 200, 20)},  // fore on top, half the width
        {1, 0, QRect(0, 0, 0, 20), QRect(0, 0, 200, 20)},
        {1, 100, QRect(0, 0, 200, 20), QRect(0, 0, 200, 20)},
        {2, 25, QRect(0, 0, 200, 20), QRect(0, 0, 150, 20)},  // back on top, what is left
        {3, 50, QRect(0, 0, 200, 10), QRect(0, 0, 200, 20)},
        {4, 75, QRect(0, 0, 200, 20), QRect(0, 0, 200, 5)},
    };
    for (const BarCase& c : cases) {
        // Each case builds a new bar, so no progress or layout from the previous case carries
        // over.
        TProgressBarEx bar;
        bar.resize(200, 20);
        // Init comes after resize, so the panel sizes are taken from the final 200x20 size; hmNone
        // leaves hints out of this test.
        bar.Init(c.Direction, TProgressBarEx::hmNone);
        bar.SetProgress(c.Progress);
        EXPECT_EQ(c.Fore, bar.ForeBody()->geometry())
            << "direction " << c.Direction << " progress " << c.Progress;
        EXPECT_EQ(c.Back, bar.BackBody()->geometry())
            << "direction " << c.Direction << " progress " << c.Progress;
    }
}

TEST(ProgressBarExTest, OutOfRangeChangesNothingAndHintsFollowTheMode) {
    TProgressBarEx bar;
    bar.resize(200, 20);
    bar.Init(1, TProgressBarEx::hmValueAndMax);
    bar.SetProgress(50);
    EXPECT_EQ("( 50 / 100 )", bar.HintText());
    // The default range here is 0..100, so 101 is rejected and the 100 px fore panel from progress
    // 50 remains.
    bar.SetProgress(101);  // outside the range: the layout stays
    EXPECT_EQ(100, bar.ForeBody()->width());
    EXPECT_EQ("( 50 / 100 )", bar.HintText());
    // Clear sets the progress back to 0 but keeps the hint mode, so the text becomes "( 0 / 100
    // )".
    bar.Clear();
    EXPECT_EQ(0, bar.ForeBody()->width());
    EXPECT_EQ("( 0 / 100 )", bar.HintText());

    // The mode switches to percent, and with a maximum of 200, progress 50 gives 50 * 100 / 200 =
    // 25%.
    bar.Init(1, TProgressBarEx::hmPercent);
    bar.SetMaxValue(200);
    bar.SetProgress(50);
    EXPECT_EQ("25%", bar.HintText());
    EXPECT_TRUE(bar.HintVisible());
    bar.Init(1, TProgressBarEx::hmValue);
    bar.SetProgress(7);
    EXPECT_EQ("7", bar.HintText());
    bar.Init(1, TProgressBarEx::hmNone);
    EXPECT_FALSE(bar.HintVisible());
    // An empty range is refused until it is valid again.
    bar.SetMinValue(100);
    bar.SetProgress(100);
    EXPECT_EQ(0, bar.ForeBody()->width());
}

// A 250x40 slider with a 200x10 track and a 10x20 thumb, range 0..10:
// L = 25, usable length D = 190.
class SlideTrackBarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FBar.resize(250, 40);
        // Every OnChange call increments FChanges, which lets the tests count exactly which
        // actions report a change.
        FBar.SetOnChange([this] { ++FChanges; });
    }
    // The default AY of 20 is the vertical middle of the 40 px bar, which lies within the track
    // rows 15..24.
    void Press(int AX, int AY = 20) {
        QMouseEvent e(QEvent::MouseButtonPress, QPointF(AX, AY), QPointF(AX, AY), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&FBar, &e);
    }
    void Move(int AX) {
        // The button is NoButton but the buttons state is LeftButton, so this is a move made with
        // the left button held down.
        QMouseEvent e(QEvent::MouseMove, QPointF(AX, 20), QPointF(AX, 20), Qt::NoButton, Qt::LeftButton,
                      Qt::NoModifier);
        QApplication::sendEvent(&FBar, &e);
    }
    void Release(int AX) {
        // The released button is LeftButton and no buttons remain held, which matches a real
        // release.
        QMouseEvent e(QEvent::MouseButtonRelease, QPointF(AX, 20), QPointF(AX, 20), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&FBar, &e);
    }
    void Key(int AKey) {
        QKeyEvent e(QEvent::KeyPress, AKey, Qt::NoModifier);
        QApplication::sendEvent(&FBar, &e);
    }

    TSlideTrackBar FBar;
    int FChanges = 0;
};

TEST_F(SlideTrackBarTest, ThumbAndPointMapping) {
    // The track sits centred: (250 - 200) / 2 = 25 and (40 - 10) / 2 = 15; the thumb top at 10 is
    // (40 - 20) / 2.
    EXPECT_EQ(QRect(25, 15, 200, 10), FBar.TrackRect());
    const std::pair<int, int> thumbs[] = {{0, 25}, {5, 120}, {10, 215}, {3, 82}};  // 25 + p*190/10
    for (auto [pos, left] : thumbs) {
        FBar.SetPosition(pos);
        EXPECT_EQ(QRect(left, 10, 10, 20), FBar.ThumbRect()) << pos;
    }
    // The expected positions match (x - 30) * 10 / 190, limited to 0..10, where 30 is L plus half
    // the thumb width; for example 49 gives 19 * 10 / 190 = 1, and values left of 30 or right of
    // 220 are clamped.
    const std::pair<int, int> points[] = {{0, 0},   {29, 0},   {30, 0},   {49, 1},
                                          {125, 5}, {220, 10}, {221, 10}, {249, 10}};
    for (auto [x, pos] : points) EXPECT_EQ(pos, FBar.PositionFromPoint(x)) << "x " << x;
}

TEST_F(SlideTrackBarTest, OnChangeOnlyForTheUser) {
    // A call to SetPosition from code never fires OnChange, and 11 lies outside 0..10.
    FBar.SetPosition(4);
    FBar.SetPosition(11);  // outside: refused
    EXPECT_EQ(4, FBar.Position());
    EXPECT_EQ(0, FChanges);

    Press(125);  // on the track: moves to 5 and starts a drag
    EXPECT_EQ(5, FBar.Position());
    EXPECT_EQ(1, FChanges);
    EXPECT_TRUE(FBar.Dragging());
    Move(126);  // still 5: no call
    // (144 - 30) / 19 = 6, so this is the second reported change; the repeated Move(144) that
    // follows changes nothing and reports nothing.
    Move(144);  // 6
    Move(144);
    // The release also moves the thumb: (163 - 30) / 19 = 7 gives the third report.
    Release(163);  // 7
    EXPECT_EQ(7, FBar.Position());
    EXPECT_EQ(3, FChanges);
    EXPECT_FALSE(FBar.Dragging());
    Move(30);  // no drag any more
    EXPECT_EQ(7, FBar.Position());

    Press(10);  // left of L + SliderWidth/2 but outside the track: nothing
    EXPECT_EQ(7, FBar.Position());
    Press(26);  // on the track, left of L + SliderWidth/2: Min
    EXPECT_EQ(0, FBar.Position());
}

TEST_F(SlideTrackBarTest, KeysStepAndAlwaysReport) {
    FBar.SetPosition(5);
    // Arrow keys move by 1 and Page keys by 2 (5 to 7), Home and End jump to the ends, and steps
    // past an end stay clamped.
    const std::pair<int, int> steps[] = {{Qt::Key_Right, 6}, {Qt::Key_Down, 7},     {Qt::Key_Left, 6},
                                         {Qt::Key_Up, 5},    {Qt::Key_PageDown, 7}, {Qt::Key_PageUp, 5},
                                         {Qt::Key_End, 10},  {Qt::Key_Right, 10},   {Qt::Key_Home, 0},
                                         {Qt::Key_Left, 0},  {Qt::Key_PageUp, 0}};
    int n = 0;
    for (auto [key, pos] : steps) {
        Key(key);
        EXPECT_EQ(pos, FBar.Position()) << "step " << n;
        EXPECT_EQ(++n, FChanges);  // every key-down reports, also one that changed nothing
    }
}

TEST_F(SlideTrackBarTest, RangeSettersKeepThePosition) {
    FBar.SetPosition(6);
    // The range setters give way to the current position instead of moving it, so Min <= Position
    // <= Max still holds.
    FBar.SetMax(3);  // below the position: raised to it
    EXPECT_EQ(6, FBar.Max());
    FBar.SetMin(8);  // above the position: lowered to it
    EXPECT_EQ(6, FBar.Min());
}

// Returns the topmost row in column AX that has the wave colour, or -1 when that column has none.
int WaveRow(const QImage& AImg, int AX) {
    const QColor wave(0x66, 0xD1, 0x95);
    for (int y = 0; y < AImg.height(); ++y)
        if (AImg.pixelColor(AX, y) == wave) return y;
    return -1;
}

TEST(WaveMediaViewerTest, PointsAroundTheCentreLine) {
    TWaveMediaViewer w;
    w.resize(400, 100);
    w.SetTimeLength(1, 4);  // 4 points across the width: 100 px a point
    ASSERT_TRUE(w.GenerateWaveForm("0|16383|-16383"));
    const QImage& img = w.Canvas();
    // Value 0 in the first 100 px segment lies on the centre row, which is 100 / 2 = 50.
    EXPECT_EQ(50, WaveRow(img, 50));  // along the centre line
    const int up = WaveRow(img, 199);
    // 16383 is about half of 32767, so the point sits half of the 50 px half-height above the
    // centre: 50 - 25 = 25.
    EXPECT_NEAR(25, up, 1);  // a quarter of the height above the centre
    int down = -1;
    // Scans from the bottom because the downward stroke in column 299 ends at its lowest row, near
    // 50 + 25 = 75.
    for (int y = 99; y >= 0; --y)
        if (img.pixelColor(299, y) == QColor(0x66, 0xD1, 0x95)) {
            down = y;
            break;
        }
    EXPECT_NEAR(75, down, 1);
    // Offset counts the points drawn so far: three values give 3.
    EXPECT_EQ(3, w.Offset());

    w.Clear();
    EXPECT_EQ(-1, WaveRow(w.Canvas(), 50));
    EXPECT_EQ(0, w.Offset());
    ASSERT_TRUE(w.GenerateWaveForm("32767"));  // starts at the left edge again
    EXPECT_EQ(1, w.Offset());
    EXPECT_NE(-1, WaveRow(w.Canvas(), 50));
    // A field that is not a number throws instead of drawing.
    EXPECT_THROW(w.GenerateWaveForm("1|x"), std::invalid_argument);
}

TEST(WaveMediaViewerTest, CursorRestoresWhatItCovered) {
    TWaveMediaViewer w;
    w.resize(200, 60);
    w.SetTimeLength(10, 500);
    // A deep copy is needed because the canvas changes in place with each cursor draw.
    const QImage before = w.Canvas().copy();
    w.DoCursor(0.0);  // x = 0: nothing
    EXPECT_EQ(0, w.LastCursor());
    // The cursor x is the fraction times the width: 0.5 * 200 = 100.
    w.DoCursor(0.5);
    EXPECT_EQ(100, w.LastCursor());
    EXPECT_EQ(QColor(Qt::red), w.Canvas().pixelColor(100, 10));
    w.DoCursor(0.25);
    EXPECT_EQ(50, w.LastCursor());
    // After the cursor moves to 50, column 100 must match the saved canvas row for row.
    for (int y = 0; y < 60; ++y) ASSERT_EQ(before.pixelColor(100, y), w.Canvas().pixelColor(100, y)) << y;
}

TEST(ImageLoaderTest, MissingOrBrokenFilesKeepTheOldPicture) {
    QTemporaryDir dir;
    const std::string png = dir.filePath("a.png").toStdString();
    QImage(8, 4, QImage::Format_RGB32).save(QString::fromStdString(png));
    const std::string gif = std::string(EC_SEAT_DIR) + "/theme/image/top_bg.gif";
    const std::string broken = dir.filePath("b.jpg").toStdString();
    // The file has a picture extension but text content, so loading it has to fail.
    FILE* f = std::fopen(broken.c_str(), "w");
    std::fputs("not a picture", f);
    std::fclose(f);

    QLabel label;
    TImageLoader loader;
    loader.LoadImg(&label, png);
    EXPECT_EQ(QSize(8, 4), label.pixmap().size());
    EXPECT_TRUE(label.hasScaledContents());
    loader.LoadImg(&label, dir.filePath("missing.png").toStdString());
    loader.LoadImg(&label, broken);
    // Neither the missing file nor the broken file replaces the 8x4 picture or the recorded file
    // path.
    EXPECT_EQ(QSize(8, 4), label.pixmap().size());
    EXPECT_EQ(png, label.property(TImageLoader::kFileProperty).toString().toStdString());
    loader.LoadImg(&label, gif);  // animated through a movie
    ASSERT_NE(nullptr, label.movie());
    EXPECT_TRUE(label.movie()->isValid());
    EXPECT_EQ(QSize(1024, 27), label.movie()->currentImage().size());
}

}  // namespace
