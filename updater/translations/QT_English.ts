<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>MainWindow</name>
    <message>
        <source>软件更新</source>
        <translation>Software updates</translation>
    </message>
    <message>
        <source>更新准备中</source>
        <translation>Update preparation in progress</translation>
    </message>
    <message>
        <source>正在对软件包进行更新，请稍后...</source>
        <translation>Updating software package, please wait...</translation>
    </message>
    <message>
        <source>软件正在下载，请勿关闭窗口</source>
        <translation>Software is downloading, please do not close the window</translation>
    </message>
    <message>
        <source>更新中</source>
        <translation> updating</translation>
    </message>
    <message>
        <source>下载地址错误</source>
        <translation>Download address error</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>prompt</translation>
    </message>
    <message>
        <source>请确保网络通畅</source>
        <translation>Please ensure smooth network connectivity</translation>
    </message>
    <message>
        <source>软件更新失败</source>
        <translation>Software update failed</translation>
    </message>
    <message>
        <source>下载完成，窗口即将自动关闭</source>
        <translation>Download completed, window will automatically close</translation>
    </message>
    <message>
        <source>请关闭%1应用以便继续更新</source>
        <translation>Please close the %1 app to continue updating</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>已关闭</source>
        <translation>Closed</translation>
    </message>
    <message>
        <source>软件更新成功</source>
        <translation>Software update successful</translation>
    </message>
    <message>
        <source>软件解压更新失败</source>
        <translation>Software decompression update failed</translation>
    </message>
    <message>
        <source>软件解压运行失败，可以按重试再来一次
或者找到%1文件自行解压运行</source>
        <translation>The software failed to decompress and run. You can press retry to try again
Or find the %1 file and unzip it yourself to run</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>非法操作</source>
        <translation>illegal operation</translation>
    </message>
    <message>
        <source>无法写入软件所在的文件夹%1，软件未作任何更改</source>
        <translation>The folder %1 of the software cannot be written; nothing has been changed</translation>
    </message>
</context>
</TS>
