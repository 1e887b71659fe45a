#pragma once
// The hub's only window: status area, device detection, model tiles, menu and its own placement.

#include <QJsonObject>
#include <QList>
#include "HubActivity.h"
#include "HubStatus.h"
#include "HubWindow.h"
#include "ModelAppRules.h"

#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace Ui {
class MainWindow;
}

class CheckUpgrade;
class CheckNetworkOnline;
class DataCommunication;
class DetectionFlow;
class DeviceInfoForm;
class FirmwareFlow;
class LinkSession;
class QMsgBox;
class QMenu;
class QAction;
class QScreen;
class QVBoxLayout;
class QUrl;
class TileCovers;
class myPushButton;
class ModelAppFlow;
class UpgradeDialog;

class MainWindow : public QMainWindow, public HubWindow, public HubStatus
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    void showStatus(int code) override;
    int currentStatus() const { return status; }

    // What the server link and the dialogs ask of the window.
    void startAutoConnect() override;
    QJsonObject currentModel() const override;
    QString deviceFirmwareVersion() const override;
    QString deviceSerialNumber() const override;
    void setCurrentModelFirmware(const QString &url, const QString &version, const QJsonObject &info) override;
    bool firmwareUpdateRunning() const override { return activity.firmwareUpdate(); }
    QRect mainWindowGeometry() const override { return geometry(); }

    void autoConnect(bool delayed);
    void connectAndIdentify();
    void stopWorkerThread();
    void refreshModels() override;
    // False until the first probe has answered, then the last probe's result.
    bool isNetworkAvailable() const { return networkProbed && networkLinked; }

    // Model tiles and the information panel.
    void buildModelTiles();
    // The tile's built-in looks; true when the model names cover images (they follow in the background).
    bool loadTileImages(const QJsonObject &object, QString &normal, QString &focus);
    TileCovers *covers() const { return tileCovers; }
    // What a cover is fitted into.
    static QSize coverBox();
    bool selectAdjacentTile(bool forward);
    void scrollToTile(int index);
    void setTilesDisabled(bool disabled);
    const QList<myPushButton *> &modelTiles() const { return tiles; }
    DeviceInfoForm *modelPanel() const { return infoPanel; }

    // Model application packages: entering a model, download, check, unpack and start of its
    // application, and the messages the application sends back, handed over to the flow.
    void enterModel(bool autolink);
    void killRunningApps();
    bool askAppUpdate();
    QString localizedUpdateLog(const QJsonObject &info) const;
    static QString fileMd5(const QString &path);
    void handleCopyDataCommand(const QString &text);
    QString modelExecutablePath() const;
    QString lastLaunchToken() const;
    int packageTamperCount() const;

    // Device notifications from the platform layer (arrival and removal of a HID interface).
    void deviceArrived(const QString &path);
    void deviceRemoved(const QString &path);

    // Window placement and screen tracking.
    void scaleChildren();
    void initWindowPlacement();
    void saveWindowPlacement();
    void resetGeometry();

    QString cacheFolder() const { return cacheDir; }
    QString imageFolder() const { return imageDir; }

    bool eventFilter(QObject *watched, QEvent *event) override;

    // Firmware update (mainwindow_firmware.cpp): the prompt and what the window shows of the flow.
    bool retryFirmwareUpdate();
    bool firmwareRetryAvailable() const;

    // What the hub is doing now; every entry point asks it first.
    const HubActivity &currentActivity() const { return activity; }

signals:
    // Every status change, after the status area shows it.
    void statusShown(int code);
    // Raised by the package downloader.
    void sigProgress(qreal progress);
    void sigDownloadFinished();
    void sigDownFailed();

public slots:
    void on_QBtn_RetryLink_clicked();
    void on_QBtn_menu_clicked();
    void on_QBtn_mini_clicked();
    void on_QBtn_Close_clicked();
    void SLOT_USB_UnLink(bool a2bBoxfailed = false);
    void SLOT_ReSystemOver();
    void Slot_Check_Network(bool is_link);
    void RetranslateUI();
    void ShowAboutDlg();
    void On_Open_Language_CN_Dlg();
    void On_Open_Language_EN_Dlg();
    void On_Open_Language_SP_Dlg();
    void On_Change_Language(int langID);
    void Slot_DemoList_Clicked();
    void Slot_CheckThisHideShow();
    void SLOT_SetHexPersent(int pos);
    void SLOT_SetHexProcess(const QString &str);
    void SLOT_Close_UpdateHex_Func();
    void sltProgress(qreal progress);
    void sltDownloadFinished();
    void SlotDownload_Failed();

    void onScreenChanged(QScreen *screen);
    void onScreenGeometryChanged();
    void onScreenAdded(QScreen *screen);
    void onScreenRemoved(QScreen *screen);
    void onDpiChanged();

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildMenu();
    void updateLanguageMenu();
    void retranslateMenu();
    void switchLanguage(int languageId);
    void createCacheFolders();
    void closeApplication();
    void askRestart();
    void firmwarePrompt();
    void runFirmwarePrompt();
    void appUpdatePrompt();
    void setUpAppFlow();
    void showTamperedHint();
    void runPendingDpiReaction();
    // The model application sent "close": the model again, or no device, and its language.
    void modelAppClosed(bool thisLaunch, int languageId);

    Ui::MainWindow *ui;
    int status = Detecting;
    CheckUpgrade *checker = nullptr;
    CheckNetworkOnline *networkProbe = nullptr;
    bool networkProbed = false;
    bool networkLinked = false;
    DeviceInfoForm *infoPanel = nullptr;

    // Detection: the link in progress (it owns the worker) and the flow that runs it.
    LinkSession *link = nullptr;
    DetectionFlow *detection = nullptr;
    void setUpDetection();
    HubActivity activity;
    void activityChanged(HubActivity::Activity now, HubActivity::Activity before);
    QMenu *menu = nullptr;
    QMenu *languageMenu = nullptr;
    QAction *actJapanese = nullptr;
    QAction *actEnglish = nullptr;
    QAction *actRefresh = nullptr;
    QAction *actAbout = nullptr;
    QString cacheDir;
    QString imageDir;

    // Model application packages: the flow (gone before the activity it is given).
    std::unique_ptr<ModelAppFlow> appFlow;
    QPointer<UpgradeDialog> updateDialog;

    // Tiles.
    QList<myPushButton *> tiles;
    QVBoxLayout *tileLayout = nullptr;
    TileCovers *tileCovers = nullptr;

    // Placement and screens.
    QList<QScreen *> screens;
    QScreen *currentScreen = nullptr;
    int currentScreenIndex = 0;
    int startScreenIndex = 0;
    int screenDpi = 0;
    QRect screenArea;
    bool resolutionChanged = false;
    bool resizeHandling = false;
    bool dpiChangePending = false;
    bool dragging = false;
    QPoint dragOffset;
    QTimer m_MSGTimer;
    QPointer<QMsgBox> restartBox;

    // Firmware update: the flow owns its state; the window shows it.
    FirmwareFlow *firmwareFlow = nullptr;
    void connectFirmwareFlow();
    void firmwareUpdateFailed();
    bool askCloseDuringFirmware();
};
