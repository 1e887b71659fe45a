/*
 * Builds the hub's window and ties device link, firmware update, model application and catalogue
 * to one status area. showStatus turns a status code into title, hint, bar, button and panel, and
 * keeps the code so that a language change can draw it again. The constructor's order matters,
 * because the catalogue request runs the event loop while the window is only partly built. During
 * a firmware update the shared activity object disables the menu button, refuses language changes
 * and holds back the rebuilding of the tiles.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "AboutDlg.h"
#include "CheckNetworkOnline.h"
#include "CheckUpgrade.h"
#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DeviceInfoForm.h"
#include "DeviceWatcher.h"
#include "FirmwareFlow.h"
#include "FirmwareJob.h"
#include "HID_UsbTool.h"
#include "IdentifiedModel.h"
#include "InstallTransaction.h"
#include "LinkSession.h"
#include "ModelAppFlow.h"
#include "SetLanguage.h"
#include "TileCovers.h"
#include "UiScale.h"
#include "WidgetHandOverUi.h"
#include "appglobals.h"
#include "modellist.h"
#include "myPushButton.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QMenu>
#include <QSettings>
#include <QStandardPaths>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    HubWindow::setInstance(this);
    // The link exists before any device notification can arrive (the catalogue request below runs
    // the event loop).
    connect(&activity, &HubActivity::changed, this, &MainWindow::activityChanged);
    link = new LinkSession(this);
    connect(link, &LinkSession::identified, this, &MainWindow::SLOT_ReSystemOver);
    connect(link, &LinkSession::lost, this, [this] { SLOT_USB_UnLink(false); });
    // The flow takes the link by reference, so the link has to be created first.
    firmwareFlow = new FirmwareFlow(*link, activity, this);
    setUpDetection();
    connectFirmwareFlow();
    HID_UsbTool::registerDeviceNotify();
    // Asked for after the registration. Without a watcher no arrival or removal signal is
    // connected here.
    if (DeviceWatcher *watcher = HID_UsbTool::deviceWatcher()) {
        connect(watcher, &DeviceWatcher::deviceArrived, this, &MainWindow::deviceArrived);
        connect(watcher, &DeviceWatcher::deviceRemoved, this, &MainWindow::deviceRemoved);
    }

    resolutionChanged = resizeHandling = dpiChangePending = dragging = false;
    setWindowTitle(HubTitle);
    // The window frame set up below brings its own minimise and close buttons, so the form's two
    // stay hidden.
    ui->QBtn_mini->hide();
    ui->QBtn_Close->hide();
    // Changing the flags hides a window that is already visible, so this belongs before the first
    // show.
    setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);

    myPushButton *menuButton = ui->QBtn_menu;
    menuButton->setPixmaps(QStringLiteral(":/Images/menu_normal"), QStringLiteral(":/Images/menu_hover"),
                           QStringLiteral(":/Images/menu_normal"));
    menuButton->setTexts(tr("菜单"), QString());
    menuButton->setTextX(UiScale::px(5));
    menuButton->setTextColors(QColor(QStringLiteral("#fff")), QColor(QStringLiteral("#13F3FD")),
                              QColor(QStringLiteral("#fff")), QColor());
    menuButton->setScaledSize(UiScale::px(88), UiScale::px(18));

    // Sets cacheDir and imageDir; TileCovers takes imageDir at its construction below, so the
    // order must stay.
    createCacheFolders();
    setUpAppFlow();
    connect(this, &MainWindow::sigProgress, this, &MainWindow::sltProgress);
    connect(this, &MainWindow::sigDownloadFinished, this, &MainWindow::sltDownloadFinished);
    tileCovers = new TileCovers(imageDir, coverBox(), this);
    connect(SetLanguage::instance(), &SetLanguage::LanguageChaned, this, &MainWindow::RetranslateUI);

    checker = new CheckUpgrade(this);
    checker->setHandOverUi(new WidgetHandOverUi(this));
    connect(checker, &CheckUpgrade::closeapp, this, &MainWindow::closeApplication);
    connect(checker, &CheckUpgrade::loadOver, this, [this] {
        const auto rebuild = [this] {
            buildModelTiles();
            killRunningApps();
        };
        // The tiles and the model list stay as they are while a firmware update runs.
        if (activity.firmwareUpdate()) {
            activity.hold(QStringLiteral("catalogue"), rebuild);
            return;
        }
        rebuild();
    });
    // The catalogue answer arrives inside the blocking request and may already show "no data":
    // the detecting state goes first so that it does not hide that answer.
    showStatus(Detecting);
    // Handlers connected above can run before this call returns, at a time when infoPanel is still
    // null and the menu is not built.
    checker->requestCatalogue();

    networkProbe = new CheckNetworkOnline(this);
    connect(networkProbe, &CheckNetworkOnline::sig_netStatusChanged, this, &MainWindow::Slot_Check_Network);
    networkProbe->start();

    HID_UsbTool::clearSavedPath();
    // A range from 0 to 0 turns the bar into a busy indicator without a percentage.
    ui->QCheck_Bar->setRange(0, 0);

    infoPanel = new DeviceInfoForm(this);
    infoPanel->move(ui->widget_NO_Device->pos());
    infoPanel->raise();
    // A child that was never hidden explicitly would appear together with the window at its first
    // show.
    infoPanel->hide();
    connect(infoPanel, &DeviceInfoForm::enterRequested, this, [this] { enterModel(true); });

    appFlow->startMessageServer();

    buildMenu();
    updateLanguageMenu();
    retranslateMenu();
    // Comes after the widgets created above, such as infoPanel, so that they are already children
    // of the window.
    scaleChildren();
    initWindowPlacement();
}

MainWindow::~MainWindow()
{
    saveWindowPlacement();
    // activity and appFlow are members and outlive this body. Without the disconnect, a change of
    // activity during the remaining teardown would reach activityChanged, which uses the ui
    // deleted below.
    activity.disconnect(this);
    stopWorkerThread();
    FirmwareJob::firmwareMode = 0; // a write cut short by closing ends with the window
    // Clears the registration only if it still points here, so another window that has registered
    // itself since is kept.
    if (HubWindow::instance() == this)
        HubWindow::setInstance(nullptr);
    delete ui;
}

void MainWindow::activityChanged(HubActivity::Activity, HubActivity::Activity before)
{
    const bool firmware = activity.firmwareUpdate();
    // The menu's refresh, language and developer entries wait for the firmware update to end.
    ui->QBtn_menu->setEnabled(!firmware);
    const bool wasFirmware = before == HubActivity::FetchingFirmware || before == HubActivity::WritingFirmware;
    // Goes on only when a firmware activity is left. A step from FetchingFirmware to
    // WritingFirmware returns here as long as firmwareUpdate() still holds, and so does a change
    // between two other activities.
    if (!wasFirmware || firmware)
        return;
    setTilesDisabled(false);
    runPendingDpiReaction();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (activity.firmwareUpdate() && !firmwareFlow->completed()) {
        // Asked at once, also while the file is fetched; a file that arrives meanwhile waits for
        // the answer before its first frame.
        firmwareFlow->holdWrite(true);
        if (!askCloseDuringFirmware()) {
            // Refusing to close lifts the hold, or a file fetched meanwhile would go on waiting.
            // When the user agrees, the hold stays in place while the window closes.
            firmwareFlow->holdWrite(false);
            event->ignore();
            return;
        }
        // Closing before the write has begun writes nothing; a write under way ends with the window.
        firmwareFlow->cancelBeforeWrite();
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::createCacheFolders()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Both paths end in a slash, as names are appended to them directly: imageDir is cacheDir plus
    // "image/".
    cacheDir = downloads + QStringLiteral("/ZORIX_DSP_APP/");
    imageDir = cacheDir + QStringLiteral("image/");
    if (!QDir(cacheDir).exists()) {
        const bool cacheMade = QDir().mkpath(cacheDir);
        const bool imageMade = QDir().mkpath(imageDir);
        qDebug() << "新建目录是否成功" << cacheMade << imageMade;
    }
    // An unpack cut short in an earlier run is completed or rolled back, its leftovers removed.
    InstallTransaction::recover(cacheDir);
}

QJsonObject MainWindow::currentModel() const
{
    // An empty object stands for "no model identified", so callers need no pointer check.
    const ModelEntry *model = IdentifiedModel::entry();
    return model ? model->catalogueObject : QJsonObject();
}

QString MainWindow::deviceFirmwareVersion() const
{
    return DeviceSysData::firmwareVersion();
}

QString MainWindow::deviceSerialNumber() const
{
    return serialNumber();
}

void MainWindow::setCurrentModelFirmware(const QString &url, const QString &version, const QJsonObject &info)
{
    // The data goes into the identified model's own entry, not into the window. An answer that
    // comes when no model is identified is dropped.
    ModelEntry *entry = IdentifiedModel::entry();
    if (!entry)
        return;
    entry->firmwareUrl = url;
    entry->firmwareVersion = version;
    entry->firmwareInfo = info;
}

void MainWindow::showStatus(int code)
{
    // Stored before anything is drawn; RetranslateUI passes this value back in to redraw the area
    // in the new language.
    status = code;
    qDebug() << "[status]" << code;

    QLabel *title = ui->label_check_nodevice;
    QLabel *hint = ui->label_nodevice_ties;
    QPushButton *button = ui->QBtn_RetryLink;
    // The optional widgets are hidden first, so each case shows just what it needs and nothing is
    // left over from the status before.
    ui->label_nodevice_ties->hide();
    button->hide();
    ui->QCheck_Bar->hide();
    if (infoPanel) // the first catalogue answer can arrive before the panel exists
        infoPanel->hide();

    const QString model = IdentifiedModel::name();
    auto showHint = [hint](const QString &text) {
        hint->setText(text);
        hint->show();
    };
    auto showButton = [button](const QString &text) {
        button->setText(text);
        button->show();
    };
    // The download shows its bar and its cancel button at once: the bar moves up a little and the
    // button goes under it. Every other status has one of the two at most, in its usual place.
    const bool barAndButton = code == Downloading;
    // Before scaling, Downloading puts the bar at 142 and the button at 160. With the usual 150
    // and 140 the button would start above the bar. Both are set on every call, so the next status
    // gets the usual places back.
    ui->QCheck_Bar->move(ui->QCheck_Bar->x(), UiScale::px(barAndButton ? 142 : 150));
    button->move(button->x(), UiScale::px(barAndButton ? 160 : 140));

    switch (code) {
    // Cases that call setTilesDisabled(false) make the tiles usable again. Launching, Downloading,
    // Extracting and FirmwareUpdating leave the tiles as they are while that work goes on.
    case NoDevice:
        title->setText(tr("未检测到设备！"));
        showHint(tr("请确保设备已经使用USB线连接到电脑"));
        showButton(tr("重试"));
        setTilesDisabled(false);
        break;
    case Detecting:
        title->setText(tr("正在检测设备"));
        ui->QCheck_Bar->show();
        setTilesDisabled(false);
        break;
    // The three codes look the same here; they differ only for readers of currentStatus() and
    // statusShown. Without an identified model the panel stays hidden and the title is blank.
    case ModelInfo:
    case ModelInfoAfterApp:
    case ModelChosen:
        title->clear();
        if (infoPanel && IdentifiedModel::entry())
            infoPanel->showModel(IdentifiedModel::entry()->catalogueObject);
        scrollToTile(DeviceSysData::modelIndex());
        break;
    case AppRunning:
        title->setText(tr("应用%1运行中").arg(appFlow->runningApplication()));
        break;
    case LaunchFailed:
        title->setText(tr("应用启动失败"));
        setTilesDisabled(false);
        break;
    case DeviceNotSupported:
        title->setText(tr("设备不支持"));
        showButton(tr("重新检测"));
        setTilesDisabled(false);
        break;
    case Launching:
        title->clear();
        showHint(tr("应用启动中，请稍后"));
        ui->QCheck_Bar->show();
        break;
    case DownloadFailed:
        title->setText(tr("应用下载失败"));
        showHint(tr("网络不可用，请检查你的网络设置"));
        setTilesDisabled(false);
        break;
    case Downloading:
        title->setText(tr("应用下载中"));
        showHint(tr("应用%1正在下载，请勿关闭窗口").arg(model));
        ui->QCheck_Bar->show();
        showButton(tr("取消"));
        break;
    case Extracting:
        title->setText(tr("应用下载完成"));
        showHint(tr("应用%1解压中，请勿关闭窗口").arg(model));
        break;
    case NoApplication:
        title->setText(tr("无应用"));
        showHint(tr("请检查网络或者联系服务商"));
        break;
    case FirmwareFound:
        title->clear();
        showHint(tr("发现%1设备固件").arg(model));
        scrollToTile(DeviceSysData::modelIndex());
        // This case does more than draw: showing the status again, as a language change does,
        // calls the prompt again. statusShown follows only after the prompt call returns.
        // AppUpdateFound works the same way.
        firmwarePrompt();
        break;
    case FirmwareUpdateFailed:
        title->setText(tr("固件更新失败"));
        // A reason recorded by the flow takes precedence over the general advice about the USB
        // connection.
        if (firmwareFlow && !firmwareFlow->failureReason().isEmpty())
            showHint(firmwareFlow->failureReason());
        else
            showHint(tr("请检查USB是否已正确接入%1设备，同时确认是否存在软件多开的情况").arg(model));
        // The retry belongs to the failed update, however often its status is shown again.
        if (firmwareFlow && firmwareFlow->retryOffered()) {
            showButton(tr("重试"));
            setTilesDisabled(false);
        }
        break;
    case FirmwareUpdating:
        title->setText(tr("%1固件更新").arg(model));
        showHint(tr("设备固件更新中，请勿关闭"));
        ui->QCheck_Bar->show();
        break;
    case PackageDeleted:
        title->setText(model + tr("软件包被删除"));
        showHint(tr("请检查是否被杀毒软件误杀,或联系设备服务商"));
        showButton(tr("重试"));
        break;
    case AppUpdateFailed:
        title->setText(tr("应用更新失败"));
        showHint(tr("应用更新数据错误，请重启软件再试"));
        setTilesDisabled(false);
        break;
    case AppUpdateFound:
        title->clear();
        showHint(tr("发现%1新软件版本").arg(model));
        scrollToTile(DeviceSysData::modelIndex());
        appUpdatePrompt();
        break;
    case PackageTampered:
    case PackageTamperedAgain:
        title->setText(model + tr("软件包被篡改"));
        showTamperedHint();
        break;
    case FirmwareFetchFailed:
        title->setText(tr("固件获取失败"));
        setTilesDisabled(false);
        break;
    case NetworkUnavailable:
        title->setText(tr("注意"));
        showHint(tr("网络不可用，请检查你的网络设置"));
        setTilesDisabled(false);
        break;
    case MultipleDevices:
        title->setText(tr("注意"));
        showHint(tr("已接入多台设备，为防止固件错更，建议先移除非目标设备"));
        showButton(tr("重新检测"));
        setTilesDisabled(false);
        break;
    // An unlisted code keeps the previous title with the rest hidden, and it is still stored and
    // emitted.
    default:
        break;
    }
    emit statusShown(code);
}

void MainWindow::buildMenu()
{
    menu = new QMenu(this);
    languageMenu = menu->addMenu(tr("语言"));
    actJapanese = languageMenu->addAction(QStringLiteral("日本語"));
    actEnglish = languageMenu->addAction(QStringLiteral("English"));
    actRefresh = menu->addAction(tr("刷新机型"));
    actAbout = menu->addAction(tr("关于"));
    // Despite its name, this slot calls switchLanguage(3), which is Japanese.
    connect(actJapanese, &QAction::triggered, this, &MainWindow::On_Open_Language_CN_Dlg);
    connect(actEnglish, &QAction::triggered, this, &MainWindow::On_Open_Language_EN_Dlg);
    connect(actRefresh, &QAction::triggered, this, &MainWindow::refreshModels);
    connect(actAbout, &QAction::triggered, this, &MainWindow::ShowAboutDlg);
}

void MainWindow::updateLanguageMenu()
{
    // Only the language not in use can be chosen: 3 disables Japanese and enables English, and
    // every other value, 2 included, does the reverse.
    const bool japanese = LanguageId == 3;
    actJapanese->setEnabled(!japanese);
    actEnglish->setEnabled(japanese);
    ui->QBtn_menu->setFixedWidth(UiScale::px(japanese ? 88 : 68));
}

void MainWindow::retranslateMenu()
{
    // Language names are not translated, so users can find their own language whatever the
    // interface shows.
    actJapanese->setText(QStringLiteral("日本語"));
    actEnglish->setText(QStringLiteral("English"));
    languageMenu->setTitle(tr("语言"));
    actRefresh->setText(tr("刷新机型"));
    actAbout->setText(tr("关于"));
    ui->QBtn_menu->setTexts(QString(), tr("菜单"));
}

void MainWindow::RetranslateUI()
{
    // Puts the form's own texts back, so the title, the menu and the status texts have to follow
    // it. The menu and infoPanel are used without a check and must exist by now.
    ui->retranslateUi(this);
    setWindowTitle(HubTitle);
    retranslateMenu();
    infoPanel->retranslate();
    showStatus(status);
}

void MainWindow::switchLanguage(int languageId)
{
    // The disabled menu button does not cover direct calls such as On_Change_Language, so the rule
    // is checked here as well.
    if (activity.firmwareUpdate())
        return;
    // Has to be set before the slots of LanguageChaned run, because infoPanel reads it to pick the
    // description's language.
    LanguageId = languageId;
    SetLanguage::instance()->setLanguage(languageId);
    hubSettings(QStringLiteral("setting")).setValue(QStringLiteral("langID"), LanguageId);
    updateLanguageMenu();
}

void MainWindow::On_Open_Language_CN_Dlg()
{
    switchLanguage(3);
}

void MainWindow::On_Open_Language_EN_Dlg()
{
    switchLanguage(1);
}

void MainWindow::On_Open_Language_SP_Dlg()
{
    // Selects Japanese, exactly as On_Open_Language_CN_Dlg does.
    switchLanguage(3);
}

void MainWindow::On_Change_Language(int langID)
{
    switchLanguage(langID);
}

void MainWindow::ShowAboutDlg()
{
    AboutDlg about;
    // Queued, so the check starts from the event loop and not inside the dialog's signal. With
    // checker as the context, the call is still delivered if the dialog has gone by then.
    connect(&about, &AboutDlg::sig_upgrade, checker, [this] { checker->checkSoftwareUpdate(true); }, Qt::QueuedConnection);
    about.exec();
}

void MainWindow::on_QBtn_menu_clicked()
{
    const QWidget *button = ui->QBtn_menu;
    // Opens at the button's lower left corner. popup returns at once, so the menu has to outlive
    // this call, which is why it is a member.
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
}

void MainWindow::on_QBtn_mini_clicked()
{
    showMinimized();
}

void MainWindow::on_QBtn_Close_clicked()
{
    // close() returns false when closeEvent ignores the event, for example when the user stays
    // during a firmware update; the application then keeps running.
    if (close())
        QCoreApplication::exit(0);
}

void MainWindow::Slot_Check_Network(bool is_link)
{
    networkLinked = is_link;
    networkProbed = true;
    qDebug() << "m_Network_Linked" << is_link;
}

void MainWindow::closeApplication()
{
    // hide() sends no close event, so the firmware question in closeEvent is not asked here. The
    // event loop runs on for 3000 ms, or 3 seconds, before it quits. The timer is tied to qApp, so
    // it fires even if the window is destroyed first.
    hide();
    qDebug() << "close windows~~~~~~~~~~~~";
    QTimer::singleShot(3000, qApp, &QCoreApplication::quit);
}

