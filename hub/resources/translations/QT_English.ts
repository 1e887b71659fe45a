<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>AboutDlg</name>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>当前已是开发者模式</source>
        <translation>Currently in developer mode</translation>
    </message>
    <message>
        <source>请通过系统的软件包管理器更新本软件</source>
        <translation>Update this software through your system's package manager</translation>
    </message>
    <message>
        <source>当前版本已经是最新版本</source>
        <translation>The current version is the latest version</translation>
    </message>
    <message>
        <source>标识ID：</source>
        <translation>Identification ID:</translation>
    </message>
    <message>
        <source>软件更新</source>
        <translation>Software Update</translation>
    </message>
    <message>
        <source>软件版本：</source>
        <translation>Software version:</translation>
    </message>
</context>
<context>
    <name>CheckUpgrade</name>
    <message>
        <source>提示</source>
        <translation>prompt</translation>
    </message>
    <message>
        <source>无法运行更新程序</source>
        <translation>Unable to run the updater</translation>
    </message>
    <message>
        <source>检测到有新固件，是否更新？</source>
        <translation>New firmware detected. Update now?</translation>
    </message>
    <message>
        <source>检测到有新版本软件，是否更新？</source>
        <translation>A new software version was detected. Update now?</translation>
    </message>
    <message>
        <source>运行更新程序失败</source>
        <translation>Failed to run the updater</translation>
    </message>
</context>
<context>
    <name>DataCommunication</name>
    <message>
        <source>擦除中...</source>
        <translation>Erasing in progress...</translation>
    </message>
    <message>
        <source>连接Usb</source>
        <translation>Connecting USB</translation>
    </message>
</context>
<context>
    <name>DevModelDialog</name>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>开发者模式</source>
        <translation>Developer Mode</translation>
    </message>
    <message>
        <source>指令错误</source>
        <translation>Command error</translation>
    </message>
    <message>
        <source>指令：</source>
        <translation>Command:</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>Yes</translation>
    </message>
</context>
<context>
    <name>DeviceInfoForm</name>
    <message>
        <source>点击进入</source>
        <translation>Enter</translation>
    </message>
    <message>
        <source>进入演示</source>
        <translation>DEMO</translation>
    </message>
</context>
<context>
    <name>FirmwareFlow</name>
    <message>
        <source>固件已写入，但设备未以原设备重新识别</source>
        <translation>Written, but the device did not come back as itself</translation>
    </message>
    <message>
        <source>连接的不是原来的设备，未写入</source>
        <translation>Not the device being updated: nothing was written</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>%1固件更新</source>
        <translation>%1 firmware update</translation>
    </message>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>刷新机型</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>发现%1新软件版本</source>
        <translation>New software version of %1 found</translation>
    </message>
    <message>
        <source>发现%1设备固件</source>
        <translation>New firmware for %1 found</translation>
    </message>
    <message>
        <source>固件更新失败</source>
        <translation>Firmware update failed</translation>
    </message>
    <message>
        <source>固件更新进度：</source>
        <translation>Firmware update progress: </translation>
    </message>
    <message>
        <source>固件获取失败</source>
        <translation>Failed to get the firmware</translation>
    </message>
    <message>
        <source>已接入多台设备，为防止固件错更，建议先移除非目标设备</source>
        <translation>Several devices are connected. To avoid updating the wrong one, please remove the other devices first</translation>
    </message>
    <message>
        <source>应用%1正在下载，请勿关闭窗口</source>
        <translation>Application %1 is downloading, please do not close the window</translation>
    </message>
    <message>
        <source>应用%1解压中，请勿关闭窗口</source>
        <translation>Application %1 decompression in progress

Please wait</translation>
    </message>
    <message>
        <source>应用%1运行中</source>
        <translation>Application %1 is running</translation>
    </message>
    <message>
        <source>应用%1运行中，请关闭</source>
        <translation>Application %1 is running, please close it</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>应用下载中</source>
        <translation>Downloading the application</translation>
    </message>
    <message>
        <source>应用下载失败</source>
        <translation>Application download failed</translation>
    </message>
    <message>
        <source>应用下载完成</source>
        <translation>Application downloaded</translation>
    </message>
    <message>
        <source>应用下载进度：%1%</source>
        <translation>Download progress: %1%</translation>
    </message>
    <message>
        <source>应用启动中，请稍后</source>
        <translation>Starting the application, please wait</translation>
    </message>
    <message>
        <source>应用启动失败</source>
        <translation>Failed to start the application</translation>
    </message>
    <message>
        <source>应用更新失败</source>
        <translation>Application update failed</translation>
    </message>
    <message>
        <source>应用更新数据错误，请重启软件再试</source>
        <translation>Application update data error, please restart the software and try again</translation>
    </message>
    <message>
        <source>当前设备型号为</source>
        <translation>Current device model: </translation>
    </message>
    <message>
        <source>当前设备型号为%1</source>
        <translation>Current device model: %1</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>prompt</translation>
    </message>
    <message>
        <source>无应用</source>
        <translation>No application</translation>
    </message>
    <message>
        <source>无数据</source>
        <translation>No data</translation>
    </message>
    <message>
        <source>未检测到设备！</source>
        <translation>No device detected!</translation>
    </message>
    <message>
        <source>未知设备</source>
        <translation>Unknown device</translation>
    </message>
    <message>
        <source>检测到有新版本软件</source>
        <translation>A new software version was detected</translation>
    </message>
    <message>
        <source>检测成功</source>
        <translation>Detected successfully</translation>
    </message>
    <message>
        <source>正在检测设备</source>
        <translation>Detecting the device</translation>
    </message>
    <message>
        <source>此软件支持以下设备型号</source>
        <translation>This software supports the following models</translation>
    </message>
    <message>
        <source>注意</source>
        <translation>Attention</translation>
    </message>
    <message>
        <source>点击进入</source>
        <translation>Enter</translation>
    </message>
    <message>
        <source>监测到分辨率改变，是否重启软件以适应当前分辨率？</source>
        <translation>The screen resolution has changed. Restart the software to fit the current resolution?</translation>
    </message>
    <message>
        <source>经校验软件包被未知应用篡改

即将从服务器重新拉取软件包，请稍后</source>
        <translation>The package was modified by an unknown application

It will be fetched from the server again, please wait</translation>
    </message>
    <message>
        <source>网络不可用，请检查你的网络设置</source>
        <translation>Network unavailable, please check your network settings</translation>
    </message>
    <message>
        <source>菜单</source>
        <translation>Menu</translation>
    </message>
    <message>
        <source>设备不支持</source>
        <translation>Device not supported</translation>
    </message>
    <message>
        <source>设备固件更新中，请勿关闭</source>
        <translation>Updating the device firmware, please do not close</translation>
    </message>
    <message>
        <source>设备固件更新完成，请稍后</source>
        <translation>Device firmware updated, please wait</translation>
    </message>
    <message>
        <source>语言</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>请检查USB是否已正确接入%1设备，同时确认是否存在软件多开的情况</source>
        <translation>Please check that the %1 device is properly connected by USB and that the software is not open more than once</translation>
    </message>
    <message>
        <source>请检查是否被杀毒软件误杀,或联系设备服务商</source>
        <translation>Please check whether antivirus software removed it by mistake, or contact your device supplier</translation>
    </message>
    <message>
        <source>请检查网络或者联系服务商</source>
        <translation>Please check the network or contact your supplier</translation>
    </message>
    <message>
        <source>请确保设备已经使用USB线连接到电脑</source>
        <translation>Please make sure the device is connected to the computer with a USB cable</translation>
    </message>
    <message>
        <source>软件包被删除</source>
        <translation> package was deleted</translation>
    </message>
    <message>
        <source>软件包被篡改</source>
        <translation> has been modified</translation>
    </message>
    <message>
        <source>软件包频繁被篡改，请检查电脑是否中毒或者联系服务商</source>
        <translation>The software package keeps being modified. Please check the computer for viruses or contact your supplier</translation>
    </message>
    <message>
        <source>重新检测</source>
        <translation>Detect again</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Retry</translation>
    </message>
</context>
<context>
    <name>QMsgBox</name>
    <message>
        <source>USB连接已断开</source>
        <translation>USB connection disconnected</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>否</source>
        <translation>No</translation>
    </message>
    <message>
        <source>固件更新失败</source>
        <translation>Firmware update failed</translation>
    </message>
    <message>
        <source>固件更新成功</source>
        <translation>Firmware update successful</translation>
    </message>
    <message>
        <source>忽略</source>
        <translation>Ignore</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>prompt</translation>
    </message>
    <message>
        <source>是</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>连接失败</source>
        <translation>Connection failure</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
</context>
<context>
    <name>UpgradeDialog</name>
    <message>
        <source>【测试版】</source>
        <translation>[Beta Version]</translation>
    </message>
    <message>
        <source>以后再说</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>发现设备固件</source>
        <translation>Device firmware discovered</translation>
    </message>
    <message>
        <source>固件更新有调音数据丢失风险，确保调音数据备份后再进行固件更新操作（调音数据备份：文件 -&gt; 保存整机场景）</source>
        <translation>Updating the firmware may lose the tuning data. Back up your tuning data before updating (to back up: File -&gt; Save whole-device scene).</translation>
    </message>
    <message>
        <source>当前固件版本：%1</source>
        <translation>Current firmware version:%1</translation>
    </message>
    <message>
        <source>当前软件版本：%1</source>
        <translation>Current software version:%1</translation>
    </message>
    <message>
        <source>检测到新固件版本：%1</source>
        <translation>New firmware version:%1</translation>
    </message>
    <message>
        <source>检测到新软件版本：%1</source>
        <translation>New software version:%1</translation>
    </message>
    <message>
        <source>此版本不再提醒</source>
        <translation>Don't remind me again</translation>
    </message>
    <message>
        <source>立即更新</source>
        <translation>Update</translation>
    </message>
</context>
</TS>
