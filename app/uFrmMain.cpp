/*
 * Builds and drives the seat client's full-screen window: a fixed 1024x768 panel of docked frame
 * panels around a body that hosts the browser view, with an examinee panel, a status bar and
 * volume panels. The first show defers FormShow. FormShow creates the service and flow managers,
 * wires the notification callback and starts the flow. From then on the managers steer the window
 * through DoNotifyUI codes that show, hide and fill bars, pictures and panels. A headphone monitor
 * and a two-second timer warn about, or stop, the examination when the configured headset is
 * missing. Closing asks for confirmation, or for the invigilator's exit password when the seat is
 * locked.
 */
#include "app/uFrmMain.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMovie>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <stdexcept>

#include "app/DataExchangeCtrl.h"
#include "app/uExitPassword.h"
#include "app/uHeadphoneMonitor.h"
#include "app/uImageLoader.h"
#include "app/uProgressBarEx.h"
#include "app/uSlideTrackBar.h"
#include "app/uWaveMediaViewer.h"
#include "content/uDataStruct.h"
#include "content/uGlobVar.h"
#include "content/uStuInfo.h"
#include "engines/mixerUtils.h"
#include "flow/uFlowManager.h"
#include "foundation/uClientCfg.h"
#include "foundation/uCodePage.h"
#include "foundation/uCommFunc.h"
#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"
#include "service/uServiceManager.h"

// Global pointer to the main window; the destructor clears it only if it still points to that
// instance.
TFrmMain* FrmMain = nullptr;

namespace {

constexpr int kMainWidth = 1024;
constexpr int kMainHeight = 768;
// With all four frame panels shown, the body is 1024-5-204 = 815 wide and 768-27-78 = 663 high.
constexpr int kUpHeight = 27;
constexpr int kLeftWidth = 5;
constexpr int kRightWidth = 204;
constexpr int kBottomHeight = 78;
// The headphone poll interval; the timer runs only after WMHEADPHONECHECK switches it on.
constexpr int kHeadphoneCheckMs = 2000;
// Volume floor: a slider moved to 3 shows 3 on its bar, but the mixer is set to 10.
constexpr int kMinVolume = 10;
// Bar colours of the recording volume row (BGR values of the original palette).
const QColor kBarEnabled(0xFF, 0x9A, 0x68);   // 6855423
const QColor kBarDisabled(0x80, 0x80, 0x80);  // 8421504

// The close button: three pictures (normal, hover, pressed), no caption.
class TBitmapButton : public QAbstractButton {
  public:
    // With no focus the page keeps the keys; WA_Hover repaints the button when the mouse enters or
    // leaves.
    explicit TBitmapButton(QWidget* AParent) : QAbstractButton(AParent) {
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_Hover);
    }
    void SetPictures(const QString& ANormal, const QString& AHover, const QString& APress) {
        Load(FNormal, ANormal);
        Load(FHover, AHover);
        Load(FPress, APress);
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Shows the pressed picture while held, the hover picture only when it loaded and the
        // mouse is over the button, and otherwise the normal picture.
        const QPixmap& pic = isDown() ? FPress : (underMouse() && !FHover.isNull() ? FHover : FNormal);
        if (!pic.isNull()) {
            p.drawPixmap(rect(), pic);
        } else {
            // No theme: still a visible close button.
            p.fillRect(rect(), isDown() ? QColor(150, 40, 40) : QColor(190, 60, 60));
            p.setPen(Qt::white);
            p.drawText(rect(), Qt::AlignCenter, text().isEmpty() ? QStringLiteral("×") : text());
        }
    }

  private:
    // A failed load keeps whatever picture was there, so a missing theme file leaves the earlier
    // picture or the drawn fallback.
    static void Load(QPixmap& ATarget, const QString& AFile) {
        QPixmap pic;
        if (pic.load(AFile)) ATarget = pic;
    }
    QPixmap FNormal, FHover, FPress;
};

// Scaled contents stretch each picture to the given rectangle, whatever its own size.
QLabel* NewPicture(QWidget* AParent, int AX, int AY, int AW, int AH) {
    auto* img = new QLabel(AParent);
    img->setGeometry(AX, AY, AW, AH);
    img->setScaledContents(true);
    img->setAttribute(Qt::WA_TranslucentBackground);
    return img;
}

QLabel* NewText(QWidget* AParent, int AX, int AY, int AW, int AH, int APixelSize, bool ABold,
                const QColor& AColor, Qt::Alignment AAlign) {
    auto* lbl = new QLabel(AParent);
    lbl->setGeometry(AX, AY, AW, AH);
    QFont f = lbl->font();
    f.setPixelSize(APixelSize);
    f.setBold(ABold);
    lbl->setFont(f);
    QPalette pal = lbl->palette();
    pal.setColor(QPalette::WindowText, AColor);
    lbl->setPalette(pal);
    lbl->setAlignment(AAlign);
    lbl->setAttribute(Qt::WA_TranslucentBackground);
    return lbl;
}

QWidget* NewPanel(QWidget* AParent, const QColor& AColor = QColor()) {
    auto* pnl = new QWidget(AParent);
    if (AColor.isValid()) {
        QPalette pal = pnl->palette();
        pal.setColor(QPalette::Window, AColor);
        pnl->setPalette(pal);
        pnl->setAutoFillBackground(true);
    }
    return pnl;
}

// The range 0 to 100 matches the volume percentages the callbacks pass to the mixer; page steps
// move by 10.
TSlideTrackBar* NewSlider(QWidget* AParent, int AX, int AY, int AW, int AH) {
    auto* tb = new TSlideTrackBar(AParent);
    tb->setGeometry(AX, AY, AW, AH);
    tb->SetMax(100);
    tb->SetShowBarBack(false);  // the bar below shows through
    tb->SetSliderPanelWidth(AW);
    tb->SetSliderPanelHeight(7);
    tb->SliderPanelBack().SetActive(false);
    tb->SetSliderWidth(12);
    tb->SetSliderHeight(std::min(AH, 20));
    tb->SliderBack().SetBackColor(QColor(0xF0, 0xF0, 0xF0));
    tb->SetPageSize(10);
    tb->setFocusPolicy(Qt::ClickFocus);
    return tb;
}

TProgressBarEx* NewFlatBar(QWidget* AParent, int AX, int AY, int AW, int AH) {
    auto* pb = new TProgressBarEx(AParent);
    pb->setGeometry(AX, AY, AW, AH);
    pb->Init(TProgressBarEx::pdLeftToRight, TProgressBarEx::hmNone);
    pb->SetBackColor(Qt::white);
    pb->SetForeColor(kBarEnabled);
    return pb;
}

// A name or number of 20 characters or more shows its first 16 and "...".
QString ShortText(const std::string& AText) {
    if (Utf8Length(AText) >= 20) return QString::fromStdString(Utf8Left(AText, 16) + "...");
    return QString::fromStdString(AText);
}

}  // namespace

TFrmMain::TFrmMain(QWidget* AParent) : QWidget(AParent) {
    FrmMain = this;
    // Create: the frame is not set up for the sound test yet.
    FIsFrmInited = false;
    // A frameless top-level window; main gives it the screen's geometry and full-screen state.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setWindowTitle(QApplication::applicationDisplayName());
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(80, 80, 80));
    setPalette(pal);
    setAutoFillBackground(true);
    QFont f(QStringLiteral("SimSun"));
    f.setFamilies({QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei")});
    f.setPixelSize(12);
    setFont(f);
    // The controls exist before the timer and callbacks below, and the callbacks capture only
    // this.
    BuildControls();
    tmr1 = new QTimer(this);
    tmr1->setInterval(kHeadphoneCheckMs);
    connect(tmr1, &QTimer::timeout, this, [this] { DoHeadphoneTimer(); });
    // The message, password and close-confirm boxes are std::function members; ShowError and
    // DoCloseClick call them only when they are set.
    FMsgBox = [this](const QString& AText) {
        QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), AText, QMessageBox::Ok,
                        this);
        // exec() runs a nested event loop until the box is dismissed; ShowExclusiveError depends
        // on this to know when the box is gone.
        box.exec();
    };
    FAskExitPassword = [this] { return AskExitPassword(); };
    FAskClose = [this] {
        return QMessageBox::question(this, QApplication::applicationDisplayName(),
                                     QStringLiteral("确定关闭程序吗？"),
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
}

TFrmMain::~TFrmMain() {
    // FormShow installs an application-wide filter when a browser exists; removing it here stops
    // qApp from calling into a destroyed window.
    if (qApp) qApp->removeEventFilter(this);
    if (FrmMain == this) FrmMain = nullptr;
}

void TFrmMain::SetHeadphoneMonitor(std::unique_ptr<THeadphoneMonitorBase> AValue) {
    // Takes ownership of the monitor and routes its removal events to DoHeadphoneRemoved.
    micDetector = std::move(AValue);
    if (micDetector)
        micDetector->SetOnRemoved([this](int AVid, int APid) { DoHeadphoneRemoved(AVid, APid); });
}

// ---------------------------------------------------------------- layout

void TFrmMain::BuildControls() {
    // The panel keeps a fixed size; CentreMain only moves it inside the full-screen window.
    pnl_Main = NewPanel(this, QColor(80, 80, 80));
    pnl_Main->resize(kMainWidth, kMainHeight);

    pnl_Up = NewPanel(pnl_Main, QColor(0x24, 0x3B, 0x55));
    imgUp = NewPicture(pnl_Up, 0, 0, kMainWidth, kUpHeight);
    pnl_Left = NewPanel(pnl_Main, QColor(80, 80, 80));
    pnl_Right = NewPanel(pnl_Main, QColor(0xEE, 0xF2, 0xF6));
    imgBgRight = NewPicture(pnl_Right, 0, 0, kRightWidth, kMainHeight - kUpHeight - kBottomHeight);
    pnl_Bottom = NewPanel(pnl_Main, QColor(0x2B, 0x3A, 0x4A));
    imgBgBottom = NewPicture(pnl_Bottom, 0, 0, kMainWidth, kBottomHeight);
    pnl_Body = NewPanel(pnl_Main, Qt::white);
    pnl_Body->setObjectName(QStringLiteral("pnl_Body"));

    // The close button is a child of pnl_Main, not of the top bar, so it stays visible when
    // SetFrameVisible(false) hides the frame.
    auto* close = new TBitmapButton(pnl_Main);
    close->setGeometry(974, 6, 36, 19);
    btnClose = close;
    connect(btnClose, &QAbstractButton::clicked, this, [this] { DoCloseClick(); });

    // The examinee panel.
    imgPhaseName = NewPicture(pnl_Right, 27, 3, 140, 45);
    imgPhoto = NewPicture(pnl_Right, 40, 128, 120, 160);
    imgInfo = NewPicture(pnl_Right, 6, 304, 135, 96);
    const QColor dark(0x1F, 0x2D, 0x3D);
    mmoName = NewText(pnl_Right, 18, 332, 179, 33, 16, true, dark, Qt::AlignLeft | Qt::AlignTop);
    mmoName->setWordWrap(true);
    lblExamineeId = NewText(pnl_Right, 20, 385, 173, 20, 16, true, dark, Qt::AlignLeft | Qt::AlignTop);
    lblExamineeId->setWordWrap(true);
    imgEcpIdDecade = NewPicture(pnl_Right, 29, 477, 61, 100);
    imgEcpIdUnit = NewPicture(pnl_Right, 98, 477, 61, 100);
    pnl_LsnVoiceAdjust = NewPanel(pnl_Right);
    pnl_LsnVoiceAdjust->setGeometry(16, 608, 177, 49);
    lblTitle = NewText(pnl_LsnVoiceAdjust, 9, 2, 160, 16, 12, true, dark, Qt::AlignLeft | Qt::AlignVCenter);
    lblTitle->setText(QStringLiteral("放音音量调节"));
    pbMicAdjustLsn = NewFlatBar(pnl_LsnVoiceAdjust, 9, 28, 155, 10);
    pbMicAdjustLsn->SetBackColor(QColor(0xD5, 0xDC, 0xE4));  // visible on the light panel
    tbMicAdjustLsn = NewSlider(pnl_LsnVoiceAdjust, 9, 21, 155, 24);
    tbMicAdjustLsn->SetPosition(50);
    // Hidden until WMSHOWLSNVOLUME.
    pnl_LsnVoiceAdjust->hide();

    // The status bar.
    const QColor light(0xF4, 0xF7, 0xFA);
    imgTip = NewPicture(pnl_Bottom, 99, 7, 123, 57);
    imgClock = NewPicture(pnl_Bottom, 232, 17, 45, 45);
    // The clock, progress texts and bars start hidden; DoWaitBegin and ShowVoiceMeter show them.
    imgClock->hide();
    lblPrg = NewText(pnl_Bottom, 336, 4, 164, 23, 23, true, light, Qt::AlignRight | Qt::AlignVCenter);
    lblLimit = NewText(pnl_Bottom, 503, 4, 14, 23, 23, true, light, Qt::AlignLeft | Qt::AlignVCenter);
    lblLimit->setText(QStringLiteral("/"));
    lblMax = NewText(pnl_Bottom, 520, 4, 185, 23, 23, true, light, Qt::AlignLeft | Qt::AlignVCenter);
    for (QLabel* l : {lblPrg, lblLimit, lblMax}) l->hide();
    pbMain = new TProgressBarEx(pnl_Bottom);
    pbMain->setGeometry(290, 30, 500, 21);
    pbMain->Init(TProgressBarEx::pdLeftToRight, TProgressBarEx::hmNone);
    pbMain->SetBackColor(QColor(0x46, 0x58, 0x6B));
    pbMain->SetForeColor(QColor(0x5B, 0xB5, 0x6E));
    pbMain->hide();
    lblCountDown = NewText(pnl_Bottom, 480, 22, 63, 40, 40, true, Qt::white, Qt::AlignCenter);
    lblCountDown->hide();
    pbVoice = new TProgressBarEx(pnl_Bottom);
    pbVoice->setGeometry(903, 21, 109, 32);
    pbVoice->Init(TProgressBarEx::pdLeftToRight, TProgressBarEx::hmNone);
    pbVoice->SetBackColor(QColor(0x46, 0x58, 0x6B));
    pbVoice->SetForeColor(QColor(0x5B, 0xB5, 0x6E));
    pbVoice->hide();
    imgVolume = NewPicture(pnl_Bottom, 819, 17, 78, 42);
    imgVolume->hide();

    // The volume panel of the sound test.
    pnl_VoiceAdjust = NewPanel(pnl_Bottom);
    pnl_VoiceAdjust->setGeometry(232, 6, 780, 57);
    pnl_VoiceWave = NewPanel(pnl_VoiceAdjust, Qt::black);
    pnl_VoiceWave->setGeometry(1, 0, 472, 57);
    wavAudition = new TWaveMediaViewer(pnl_VoiceWave);
    wavAudition->setGeometry(0, 0, 472, 57);
    pnl_VoiceWave->hide();
    pnl_VoiceTime = NewPanel(pnl_VoiceAdjust);
    pnl_VoiceTime->setGeometry(478, 14, 89, 30);
    lblAuditionSecond = NewText(pnl_VoiceTime, 0, 0, 89, 30, 14, false, Qt::white, Qt::AlignCenter);
    pnl_Voice = NewPanel(pnl_VoiceAdjust);
    pnl_Voice->setGeometry(595, 4, 186, 50);
    imgRecorder = NewPicture(pnl_Voice, 0, 0, 24, 24);
    pbRecorderAdjust = NewFlatBar(pnl_Voice, 26, 8, 143, 7);
    tbRecorderAdjust = NewSlider(pnl_Voice, 25, 0, 145, 24);
    imgMic = NewPicture(pnl_Voice, 0, 26, 24, 24);
    pbMicAdjust = NewFlatBar(pnl_Voice, 26, 32, 143, 7);
    tbMicAdjust = NewSlider(pnl_Voice, 25, 24, 145, 24);
    // Hidden until DoVoiceAdjust(true, ...).
    pnl_VoiceAdjust->hide();

    // Each slider copies its position into the bar beneath it and sets the mixer volume, floored
    // at kMinVolume.
    tbRecorderAdjust->SetOnChange([this] {
        pbRecorderAdjust->SetProgress(tbRecorderAdjust->Position());
        SetRecordVolume(std::max(tbRecorderAdjust->Position(), kMinVolume));
    });
    tbMicAdjust->SetOnChange([this] {
        pbMicAdjust->SetProgress(tbMicAdjust->Position());
        SetPlayVolume(std::max(tbMicAdjust->Position(), kMinVolume));
    });
    tbMicAdjustLsn->SetOnChange([this] {
        pbMicAdjustLsn->SetProgress(tbMicAdjustLsn->Position());
        SetPlayVolume(std::max(tbMicAdjustLsn->Position(), kMinVolume));
    });
    LayoutMain();
}

// Docked panels: top and bottom take the full width, left and right the
// height between them, the body what is left; a hidden panel takes nothing.
void TFrmMain::LayoutMain() {
    // With all panels shown the body becomes (5, 27, 815, 663); with the frame hidden it takes the
    // whole 1024x768.
    int top = 0, bottom = kMainHeight, left = 0, right = kMainWidth;
    if (!pnl_Up->isHidden()) {
        pnl_Up->setGeometry(0, 0, kMainWidth, kUpHeight);
        top = kUpHeight;
    }
    if (!pnl_Bottom->isHidden()) {
        pnl_Bottom->setGeometry(0, kMainHeight - kBottomHeight, kMainWidth, kBottomHeight);
        bottom = kMainHeight - kBottomHeight;
    }
    if (!pnl_Left->isHidden()) {
        pnl_Left->setGeometry(0, top, kLeftWidth, bottom - top);
        left = kLeftWidth;
    }
    if (!pnl_Right->isHidden()) {
        pnl_Right->setGeometry(kMainWidth - kRightWidth, top, kRightWidth, bottom - top);
        right = kMainWidth - kRightWidth;
    }
    pnl_Body->setGeometry(left, top, right - left, bottom - top);
    // Keeps the close button above its sibling panels, including a body that covers the whole
    // panel when the frame is hidden.
    btnClose->raise();
}

void TFrmMain::SetFrameVisible(bool AVisible) {
    // The body is never hidden here, only resized by LayoutMain.
    for (QWidget* p : {pnl_Up, pnl_Right, pnl_Bottom, pnl_Left}) p->setVisible(AVisible);
    LayoutMain();
}

// ---------------------------------------------------------------- show

void TFrmMain::showEvent(QShowEvent* AEvent) {
    QWidget::showEvent(AEvent);
    // showEvent runs on every show; the flag lets FormShow run only after the first one.
    if (FShowStarted) return;
    FShowStarted = true;
    // After the window is on screen, so the page has its final size.
    QTimer::singleShot(0, this, [this] { FormShow(); });
}

// The window covers the screen: the 1024x768 panel sits in its middle on
// larger screens, at the top left on smaller ones.
void TFrmMain::CentreMain() {
    // A 1920x1080 screen puts the panel at (448, 156); an 800x600 screen puts it at (0, 0).
    pnl_Main->move(width() > kMainWidth ? (width() - kMainWidth) / 2 : 0,
                   height() > kMainHeight ? (height() - kMainHeight) / 2 : 0);
}

void TFrmMain::resizeEvent(QResizeEvent* AEvent) {
    QWidget::resizeEvent(AEvent);
    CentreMain();
}

bool TFrmMain::event(QEvent* AEvent) {
    // Passed on only once the window is created, so internalWinId() is the new id that main
    // publishes.
    if (AEvent->type() == QEvent::WinIdChange && FOnWinIdChange && testAttribute(Qt::WA_WState_Created))
        FOnWinIdChange(static_cast<uintptr_t>(internalWinId()));
    return QWidget::event(AEvent);
}

void TFrmMain::FormShow() {
    setWindowTitle(QApplication::applicationDisplayName());
    // 10 stays as the default if GetRecordVolume leaves the value unchanged.
    int volume = 10;
    GetRecordVolume(volume);
    FMicVolume = volume;
    CentreMain();
    // The frame stays hidden until InitFrame runs, through WMINITFRAME or the audio-device phase.
    SetFrameVisible(false);
    raise();
    activateWindow();
    setFocus(Qt::ActiveWindowFocusReason);

    try {
        // Order matters: the image loader and service setup, which installs factories, come before
        // Init; the notify callback comes before the flow manager exists; the flow manager takes
        // the service manager's pointer.
        ServMngr = std::make_unique<TServiceManager>(FProgramDir);
        ServMngr->SetImageLoader(std::make_unique<TImageLoader>());
        if (FServiceSetup) FServiceSetup(*ServMngr);
        ServMngr->InvHelper()->SetOnNofityUI([this](const TVarArray& AArgs) { DoNotifyUI(AArgs); });
        FlowMgr = std::make_unique<TFlowManager>(ServMngr.get());
        // Init gets the native window id and pnl_Body, in which the browser view is placed.
        ServMngr->Init(static_cast<uintptr_t>(winId()), mn_Ecp, pnl_Body);
        if (TWebCommBase* web = ServMngr->WebContainer()) {
            // The browser view is sized to the whole body.
            if (auto* view = static_cast<QWidget*>(web->GetContainer())) view->setGeometry(pnl_Body->rect());
            // The key filter is installed only when a browser exists, since eventFilter acts only
            // on it.
            qApp->installEventFilter(this);
        }
        FlowMgr->StartFlow(enum_PMStartEcp);
        // The control is created after the flow has started.
        FAutoItData = new TDataExchangeCtrl(this);
        // With no arguments, Display parks the control hidden at 2x2.
        FAutoItData->Display();
        // The callback holds a QPointer, so output that arrives after the control is deleted is
        // dropped.
        ServMngr->SetAutoItControl(
            [ctrl = QPointer<TDataExchangeCtrl>(FAutoItData)](const std::string& AData) {
                if (ctrl) ctrl->OutputData(AData);
            });
        const std::string img = ServMngr->DatStruct()->ThemeImagePath();
        static_cast<TBitmapButton*>(btnClose)->SetPictures(QString::fromStdString(img + "close_normal.jpg"),
                                                           QString::fromStdString(img + "close_hover.jpg"),
                                                           QString::fromStdString(img + "close_press.jpg"));
        // With an empty caption, the drawn fallback shows "×" if the pictures failed to load.
        btnClose->setText(QString());
        FFormShown = true;
    } catch (const std::exception& e) {
        GlobalLogError("TFrmMain.FormShow err: %s", e.what());
        // On failure the seat reports state 3 and frees both managers; the window stays open.
        // FShowDone is set on either path.
        if (ServMngr) ServMngr->SendExamState(3, SetEcpState, "考试机初始化失败", "", "");
        FreeManagers();
    }
    FShowDone = true;
}

void TFrmMain::FreeManagers() {
    // Removed first, so no key reaches a web container that is being destroyed.
    qApp->removeEventFilter(this);
    // The flow manager's event thread calls into the service manager: it goes first.
    std::unique_ptr<TServiceManager> serv = std::move(ServMngr);
    std::unique_ptr<TFlowManager> flow = std::move(FlowMgr);
    flow.reset();
    serv.reset();
}

// ---------------------------------------------------------------- pictures

std::string TFrmMain::ThemeImage(const std::string& AName) const {
    // Without managers, only the bare file name is returned.
    return ServMngr && ServMngr->DatStruct() ? ServMngr->DatStruct()->ThemeImagePath() + AName : AName;
}

void TFrmMain::LoadPic(QLabel* AImg, const std::string& AFile, bool IsAdjust) {
    // Does nothing until the service manager exists.
    if (ServMngr) ServMngr->LoadImg(AImg, AFile, IsAdjust);
}

void TFrmMain::ClearPic(QLabel* AImg) {
    if (QMovie* movie = AImg->movie()) movie->stop();
    AImg->clear();
    // Clears the loader's file property, so PictureOf then returns "".
    AImg->setProperty(TImageLoader::kFileProperty, QString());
}

std::string TFrmMain::PictureOf(const QLabel* AImg) const {
    return AImg ? AImg->property(TImageLoader::kFileProperty).toString().toStdString() : std::string();
}

void TFrmMain::LoadThemePictures(const std::string& APhoto) {
    LoadPic(imgUp, ThemeImage("top_bg.gif"), true);
    LoadPic(imgBgBottom, ThemeImage("bottom_bg.jpg"), true);
    LoadPic(imgBgRight, ThemeImage("right_bg.jpg"), true);
    LoadPic(imgInfo, ThemeImage("name_examid.jpg"), true);
    // The photo is loaded without the adjust flag that the theme backgrounds get.
    LoadPic(imgPhoto, APhoto);
}

void TFrmMain::SetStuTexts(bool AShow) {
    std::string name, id;
    // When AShow is false or there is no student info, both texts are cleared.
    if (AShow && ServMngr && ServMngr->StuInfo()) {
        name = ServMngr->StuInfo()->Name();
        id = ServMngr->StuInfo()->ExamineeId();
    }
    lblExamineeId->setText(ShortText(id));
    lblExamineeId->setToolTip(QString::fromStdString(id));
    mmoName->setText(ShortText(name));
    mmoName->setToolTip(QString::fromStdString(name));
}

void TFrmMain::InitFrame() {
    const std::string photo =
        ServMngr && ServMngr->StuInfo() ? ServMngr->StuInfo()->PhotoFile() : std::string();
    LoadThemePictures(photo);
    if (GlobVar && ServMngr) {
        const std::string ecpId = GlobVar->ClientCfg().LocalParam()->EcpId();
        const std::string numb = ServMngr->DatStruct()->ThemeImgNumPath();
        // Seat "07" loads "0.jpg" as the tens digit and "7.jpg" as the units digit; a
        // one-character id sets only the tens picture.
        if (ecpId.size() >= 1) LoadPic(imgEcpIdDecade, numb + ecpId.substr(0, 1) + ".jpg");
        if (ecpId.size() >= 2) LoadPic(imgEcpIdUnit, numb + ecpId.substr(1, 1) + ".jpg");
    }
    LoadPic(imgClock, ThemeImage("clock.jpg"));
    LoadPic(imgVolume, ThemeImage("play.jpg"));
    ClearPic(imgPhaseName);
    SetStuTexts(true);
    pbMain->SetForePicture(QString::fromStdString(ThemeImage("time_up_begin.jpg")));
    pbMain->SetBackPicture(QString::fromStdString(ThemeImage("time_bg.jpg")));
    pbVoice->SetForePicture(QString::fromStdString(ThemeImage("voice_up.jpg")));
    pbVoice->SetBackPicture(QString::fromStdString(ThemeImage("voice_bg.jpg")));
    for (TSlideTrackBar* tb : {tbMicAdjust, tbMicAdjustLsn})
        tb->SliderBack().LoadBackPic(QString::fromStdString(ThemeImage("pro_angl.png")));
    // A disabled recorder slider keeps the picture SetRecorderSliderEnabled gave it.
    if (tbRecorderAdjust->isEnabled())
        tbRecorderAdjust->SliderBack().LoadBackPic(QString::fromStdString(ThemeImage("pro_angl.png")));
    SetFrameVisible(true);
    wavAudition->SetTimeLength(10, 500);
}

// ---------------------------------------------------------------- notifications

void TFrmMain::DoNotifyUI(const TVarArray& AArgs) {
    if (AArgs.empty()) return;
    // A missing argument reads as a default TVariant, so a short array never indexes out of range.
    auto arg = [&AArgs](size_t i) { return i < AArgs.size() ? AArgs[i] : TVariant(); };
    try {
        // The code is reduced modulo 128 before dispatch, so for non-negative codes 128 + n is
        // handled like n.
        switch (static_cast<int>(AArgs[0].AsInt() % 128)) {
            case WMRECORDENERGY:
            case WMPLAYENERGY:
                pbVoice->SetProgress(static_cast<int>(arg(2).AsInt()));
                break;
            case WMWAITBEGIN:
                DoWaitBegin(static_cast<int>(arg(1).AsInt()), static_cast<int>(arg(2).AsInt()));
                break;
            case WMWAITPROGRESS:
                DoWaitProgress(static_cast<int>(arg(1).AsInt()), static_cast<int>(arg(2).AsInt()));
                break;
            case WMWAITEND:
                DoWaitEnd(static_cast<int>(arg(1).AsInt()));
                break;
            case WMCLEARSTUINFO:
                mmoName->clear();
                lblExamineeId->clear();
                ClearPic(imgPhoto);
                ClearPic(imgPhaseName);
                break;
            case WMPLAYBEGIN:
                ShowVoiceMeter(true, "play.jpg");
                break;
            case WMPLAYEND:
                // The panel is cleared only when the first argument is 0.
                if (arg(1).AsInt() == 0) {
                    DoShowStatus("");
                    ShowVoiceMeter(false);
                }
                break;
            case WMRECORDEND:
                DoShowStatus("");
                GlobalLogInfo("WMRECORDEND SetPrgVisible");
                ShowVoiceMeter(false);
                break;
            case WMPHASECHANGE:
                DoPhaseChange(static_cast<TPhaseMode>(arg(1).AsInt()));
                break;
            case WMSHOWSTATUS:
                DoShowStatus(arg(1).AsString());
                break;
            case WMANSWERERROR:
                ShowError(QStringLiteral("答题过程出现异常！"));
                break;
            case WMINITFRAME:
                InitFrame();
                break;
            case WMSECTIONTYPE:
                if (arg(1).AsInt() == 1) LoadPic(imgPhaseName, ThemeImage("listening.jpg"));
                if (arg(1).AsInt() == 2) LoadPic(imgPhaseName, ThemeImage("oral.jpg"));
                break;
            case WMCLEARSTATUS:
                DoShowStatus("");
                break;
            case WMRECORDBEGIN:
                ShowVoiceMeter(true, "record.jpg");
                break;
            case WMKERNELERROR:
                ShowError(QStringLiteral("启动kernel失败！"));
                break;
            case WMDISKSPACEERROR:
                ShowError(QStringLiteral("考试机安装盘磁盘空间不足！"));
                break;
            case WMDEVICEERROR:
                DoDeviceError();
                break;
            case WMVOICEADJUST:
                DoVoiceAdjust(arg(1).AsBool(), static_cast<int>(arg(2).AsInt()));
                break;
            case WMWAVEFORM:
                wavAudition->GenerateWaveForm(QString::fromStdString(arg(2).AsString()));
                break;
            case WMWAVECURSOR:
                wavAudition->DoCursor(arg(1).AsReal());
                break;
            case WMHEADPHONECHECK: {
                const TClientCfgInfo* cfg = GlobVar ? GlobVar->ClientCfg().ClientCfgInfo() : nullptr;
                // The timer runs only when the check is switched on and both VID and PID are
                // configured as non-zero.
                const bool on =
                    arg(1).AsBool() && cfg && cfg->HeadphoneVID() != 0 && cfg->HeadphonePID() != 0;
                if (on)
                    tmr1->start();
                else
                    tmr1->stop();
                break;
            }
            case WMAUDIOFILEMISSING:
                ShowError(QStringLiteral("音频文件不存在！"));
                break;
            case WMSAVEVOLUME:
                ClearPic(imgPhaseName);
                // Keeps the playback slider's position for the listening panel and for
                // WMHIDELSNVOLUME.
                FMicVolume = tbMicAdjust->Position();
                break;
            case WMSHOWLSNVOLUME:
                tbMicAdjustLsn->SetPosition(FMicVolume);
                pbMicAdjustLsn->SetProgress(FMicVolume);
                pnl_LsnVoiceAdjust->show();
                break;
            case WMHIDELSNVOLUME:
                pnl_LsnVoiceAdjust->hide();
                // Puts the mixer back to the saved volume when the listening panel closes.
                SetPlayVolume(FMicVolume);
                break;
            default:
                break;  // 18 (exam end), 20 and unknown codes change nothing
        }
    } catch (const std::exception& e) {
        GlobalLogError("TFrmMain.DoNotifyUI err: %s", e.what());
    }
}

void TFrmMain::DoWaitBegin(int AType, int ATotal) {
    switch (AType) {
        case wt_Prg:
            pbMain->SetMinValue(0);
            pbMain->SetMaxValue(ATotal);
            lblPrg->setText(QStringLiteral("0"));
            // ATotal counts tenths of a second: 305 shows a maximum of 30.
            lblMax->setText(QString::number(ATotal / 10));
            for (QWidget* w : {static_cast<QWidget*>(pbMain), static_cast<QWidget*>(lblPrg),
                               static_cast<QWidget*>(lblLimit), static_cast<QWidget*>(lblMax),
                               static_cast<QWidget*>(imgClock)})
                w->show();
            break;
        case wt_CountDown:
            lblCountDown->setText(QString::number(ATotal));
            lblCountDown->show();
            break;
        case wt_Audition:
            lblAuditionSecond->setText(QStringLiteral("剩余%1秒").arg(ATotal));
            pnl_VoiceTime->show();
            break;
        default:
            break;
    }
}

void TFrmMain::DoWaitProgress(int AValue, int AType) {
    switch (AType) {
        case wt_Prg:
            pbMain->SetProgress(AValue);
            // Seconds begun: tenths 1..10 show 1, 11 shows 2 (division truncates toward zero).
            lblPrg->setText(QString::number((AValue - 1) / 10 + 1));
            break;
        case wt_CountDown:
            lblCountDown->setText(QString::number(AValue));
            break;
        case wt_Audition:
            lblAuditionSecond->setText(QStringLiteral("剩余%1秒").arg(AValue));
            break;
        default:
            break;
    }
}

void TFrmMain::DoWaitEnd(int AType) {
    switch (AType) {
        case wt_Prg:
            // The bar is filled to its maximum before the status items hide.
            pbMain->SetProgress(pbMain->MaxValue());
            for (QWidget* w : {static_cast<QWidget*>(pbMain), static_cast<QWidget*>(lblPrg),
                               static_cast<QWidget*>(lblLimit), static_cast<QWidget*>(lblMax),
                               static_cast<QWidget*>(imgClock)})
                w->hide();
            break;
        case wt_CountDown:
            // The text is reset before hiding, so a countdown is not shown with a stale number.
            lblCountDown->setText(QStringLiteral("1"));
            lblCountDown->hide();
            break;
        case wt_Audition:
            lblAuditionSecond->setText(QStringLiteral("剩余%1秒").arg(1));
            pnl_VoiceTime->hide();
            break;
        default:
            break;
    }
}

void TFrmMain::ShowVoiceMeter(bool AVisible, const char* AIcon) {
    if (AVisible) {
        pbVoice->SetMinValue(0);
        pbVoice->SetMaxValue(100);
        if (AIcon) LoadPic(imgVolume, ThemeImage(AIcon));
    }
    // The volume panel covers the meter's place: no meter while it shows.
    const bool show = AVisible && pnl_VoiceAdjust->isHidden();
    pbVoice->setVisible(show);
    imgVolume->setVisible(show);
    // A meter that is not visible is reset to 0.
    if (!show) pbVoice->SetProgress(0);
}

void TFrmMain::DoPhaseChange(TPhaseMode APhase) {
    switch (APhase) {
        case enum_PMStartEcp:
            // Back at the start the frame counts as not set up and is hidden again.
            FIsFrmInited = false;
            SetFrameVisible(false);
            break;
        case enum_PMEndExam:
        case enum_PMConnect:
            // Closing the last window ends the application loop in main, which then runs the exit
            // sequence.
            close();
            break;
        case enum_PMCheckAudioDevice:
            InitFrame();
            LoadPic(imgPhaseName, ThemeImage("audiotest.jpg"));
            FIsFrmInited = true;
            break;
        case enum_PMTerminateExam:
            // If the sound test already set up the frame, only the phase picture is cleared.
            // Otherwise the frame is shown with the logged-in student's texts and photo, or the
            // default photo. In both cases the volume panel is then hidden.
            if (FIsFrmInited) {
                ClearPic(imgPhaseName);
            } else {
                SetFrameVisible(true);
                const bool logged = GlobVar && GlobVar->IsLogined();
                SetStuTexts(logged);
                LoadThemePictures(logged && ServMngr && ServMngr->StuInfo() ? ServMngr->StuInfo()->PhotoFile()
                                                                            : ThemeImage("defaultphoto.jpg"));
            }
            DoVoiceAdjust(false, 0);
            break;
        case enum_PMExaminOver:
            ClearPic(imgPhaseName);
            break;
        default:
            break;
    }
}

void TFrmMain::DoShowStatus(const std::string& AText) {
    try {
        if (FlowMgr && ServMngr) {
            // The current flow's step name and the trimmed text go to the service manager before
            // the picture changes.
            if (TFlowBase* flow = FlowMgr->CurFlow())
                ServMngr->DoOutputDataByExamStatusFile(flow->GetAutoStepName(), Trim(AText));
        }
        const std::string dir =
            ServMngr && ServMngr->DatStruct() ? ServMngr->DatStruct()->ThemeImgStatusPath() : "";
        // An empty text loads Blank.jpg; any other text is used as the picture's file name in the
        // status directory.
        FTipFile = dir + (AText.empty() ? std::string("Blank.jpg") : AText);
        LoadPic(imgTip, FTipFile);
    } catch (const std::exception& e) {
        GlobalLogError("DoShowStatus err: %s", e.what());
    }
}

// ---------------------------------------------------------------- volume panel

void TFrmMain::DoVoiceAdjust(bool AVisible, int AMode) {
    if (AVisible) {
        int rec = 10;
        GetRecordVolume(rec);
        // A mixer at 4 shows as 10, the same floor the sliders use.
        rec = std::max(rec, kMinVolume);
        tbRecorderAdjust->SetPosition(rec);
        pbRecorderAdjust->SetProgress(rec);
        int play = 10;
        GetPlayVolume(play);
        play = std::max(play, kMinVolume);
        tbMicAdjust->SetPosition(play);
        pbMicAdjust->SetProgress(play);
        FMicVolume = play;

        // Mode 1 disables the recorder and shows the timer and waveform. Mode 5 shows only the
        // waveform. Modes 3 and 4 keep the drawn waveform. Mode 2 enables the recorder. Other
        // modes leave the recorder slider as it was.
        const bool disabledRecorder = AMode == 1;
        LoadPic(imgRecorder, ThemeImage(disabledRecorder ? "recorder_dis.jpg" : "recorder.jpg"));
        LoadPic(imgMic, ThemeImage("player.jpg"));
        pnl_VoiceTime->setVisible(AMode == 1);
        pnl_VoiceWave->setVisible(AMode == 1 || AMode == 5);
        if (AMode != 3 && AMode != 4) wavAudition->Clear();
        if (AMode == 1) SetRecorderSliderEnabled(false);
        if (AMode == 2) SetRecorderSliderEnabled(true);
        pnl_Voice->update();
    }
    pnl_VoiceAdjust->setVisible(AVisible);
}

void TFrmMain::SetRecorderSliderEnabled(bool AEnabled) {
    tbRecorderAdjust->setEnabled(AEnabled);
    const std::string pic = ThemeImage(AEnabled ? "pro_angl.png" : "pro_anhx.png");
    tbRecorderAdjust->SliderBack().LoadBackPic(QString::fromStdString(pic));
    pbRecorderAdjust->SetForeColor(AEnabled ? kBarEnabled : kBarDisabled);
    pbRecorderAdjust->SetBackColor(AEnabled ? QColor(Qt::white) : kBarDisabled);
}

// ---------------------------------------------------------------- headphones and devices

bool TFrmMain::ShowExclusiveError(const QString& AText) {
    // While one box is open in its nested loop, a second call returns false and shows nothing.
    if (FIsMsgShow) return false;
    FIsMsgShow = true;
    ShowError(AText);
    FIsMsgShow = false;
    return true;
}

void TFrmMain::StopExamFlowWithError() {
    // Only an examination in the answering phase is stopped.
    if (FlowMgr && FlowMgr->CurFlowPhase() == enum_PMStartExam) {
        if (TFlowBase* flow = FlowMgr->CurFlow()) flow->StopFlowErr(fet_RecErr);
    }
}

void TFrmMain::DoHeadphoneRemoved(int AVid, int APid) {
    const TClientCfgInfo* cfg = GlobVar ? GlobVar->ClientCfg().ClientCfgInfo() : nullptr;
    // Removal of any device other than the configured headset is ignored.
    if (!cfg || AVid != cfg->HeadphoneVID() || APid != cfg->HeadphonePID()) return;
    if (!FlowMgr || FlowMgr->CurFlowPhase() != enum_PMStartExam) return;
    ShowExclusiveError(QStringLiteral("答题过程中耳机出现异常，考试终止！"));
    // The box may have been open for a while: only the examination is stopped.
    StopExamFlowWithError();
    GlobalLogError("答题过程中耳机出现异常，考试终止！");
}

void TFrmMain::DoHeadphoneTimer() {
    // The timer is stopped during the check, so it cannot fire again while the box's nested loop
    // runs; it restarts afterwards.
    tmr1->stop();
    const TClientCfgInfo* cfg = GlobVar ? GlobVar->ClientCfg().ClientCfgInfo() : nullptr;
    const int count =
        cfg && micDetector ? micDetector->CountDevices(cfg->HeadphoneVID(), cfg->HeadphonePID()) : 0;
    const TPhaseMode phase = FlowMgr ? FlowMgr->CurFlowPhase() : enum_None;
    // The warning appears only before answering, at the start or during the audio-device check.
    if (count == 0 && FlowMgr && FlowMgr->CurFlow() &&
        (phase == enum_PMStartEcp || phase == enum_PMCheckAudioDevice)) {
        ShowExclusiveError(QStringLiteral("未检测到耳机设备，请插上耳机再进入考试！"));
        GlobalLogError("未检测到耳机设备，请插上耳机再进入考试！");
    }
    tmr1->start();
}

void TFrmMain::DoDeviceError() {
    const TPhaseMode phase = FlowMgr ? FlowMgr->CurFlowPhase() : enum_None;
    // FlowMgr is non-null here, because the phase enum_PMStartExam can only come from it.
    if (phase == enum_PMStartExam && FlowMgr->CurFlow()) {
        StopExamFlowWithError();
        GlobalLogError("答题过程中耳机出现异常，考试终止！");
    } else if (phase == enum_PMStartEcp || phase == enum_PMCheckAudioDevice) {
        GlobalLogError("未检测到耳机设备，请插上耳机再进入考试！");
    }
    // The box appears in every phase, including phases that log nothing.
    ShowExclusiveError(QStringLiteral("录音过程中设备出现异常，考试终止！"));
}

// ---------------------------------------------------------------- boxes, keys, close

void TFrmMain::ShowError(const QString& AText) {
    if (FMsgBox) FMsgBox(AText);
}

void TFrmMain::DoCloseClick() {
    // An examinee must not be able to leave a locked seat.
    const bool locked = ServMngr && ServMngr->SuperLock() && ServMngr->SuperLock()->Active();
    // A locked seat needs the exit password; an unlocked one needs a yes to the confirmation.
    if (locked ? (FAskExitPassword && FAskExitPassword()) : (FAskClose && FAskClose())) close();
}

bool TFrmMain::AskExitPassword() {
    // Falls back to the program directory when FProgramDir is empty.
    const std::string dir = FProgramDir.empty() ? TDataStruct::ProgramDir() : FProgramDir;
    const std::string hash = ReadExitPasswordHash(dir);
    // With no stored digest, the locked seat cannot be closed from the window.
    if (hash.empty()) {
        GlobalLogWarning("TFrmMain: close refused: the seat is locked and %s holds no exit password",
                         ExitPasswordFile(dir).c_str());
        ShowError(QStringLiteral("考试机已锁定，未设置监考退出密码，不能关闭。"));
        return false;
    }
    bool ok = false;
    const QString text =
        QInputDialog::getText(this, QApplication::applicationDisplayName(),
                              QStringLiteral("请输入监考退出密码："), QLineEdit::Password, QString(), &ok);
    // Cancelling the dialog keeps the seat open.
    if (!ok) return false;
    if (VerifyExitPassword(hash, text.toStdString())) {
        GlobalLogInfo("TFrmMain: exit password accepted, closing the locked seat");
        return true;
    }
    GlobalLogWarning("TFrmMain: wrong exit password");
    ShowError(QStringLiteral("退出密码错误！"));
    return false;
}

// Main thread. Looks at each key once, when the window system hands it to our
// window: Qt passes an ignored key on to every parent widget, and the browser
// view forwards keys to its own inner window, so filtering on widgets would
// hand the same key to the browser more than once.
bool TFrmMain::eventFilter(QObject* AWatched, QEvent* AEvent) {
    // Only Backspace, Return and Enter are handled. Backspace is consumed when GetBrowserMsg
    // reports it handled, while Return and Enter always continue on to Qt.
    if (AEvent->type() == QEvent::KeyPress && AWatched == windowHandle() && ServMngr &&
        ServMngr->WebContainer()) {
        const int key = static_cast<QKeyEvent*>(AEvent)->key();
        if (key == Qt::Key_Backspace) {
            if (ServMngr->WebContainer()->GetBrowserMsg(AEvent)) return true;
        } else if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            ServMngr->WebContainer()->GetBrowserMsg(AEvent);
        }
    }
    return QWidget::eventFilter(AWatched, AEvent);
}
