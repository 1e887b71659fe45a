<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES">
<context>
    <name>MainWindow</name>
    <message>
        <source>软件更新</source>
        <translation>Actualizaciones de software</translation>
    </message>
    <message>
        <source>更新准备中</source>
        <translation>Actualización en preparación</translation>
    </message>
    <message>
        <source>正在对软件包进行更新，请稍后...</source>
        <translation>Se está realizando una actualización en el paquete, por favor venga más tarde ...</translation>
    </message>
    <message>
        <source>软件正在下载，请勿关闭窗口</source>
        <translation>El software se está descargando, no cierre la ventana</translation>
    </message>
    <message>
        <source>更新中</source>
        <translation>Actualización</translation>
    </message>
    <message>
        <source>下载地址错误</source>
        <translation>La dirección de descarga es incorrecta</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>pronto</translation>
    </message>
    <message>
        <source>请确保网络通畅</source>
        <translation>Asegúrese de que la red esté abierta
</translation>
    </message>
    <message>
        <source>软件更新失败</source>
        <translation>Error en la actualización de software</translation>
    </message>
    <message>
        <source>下载完成，窗口即将自动关闭</source>
        <translation>La descarga se ha completado y la ventana está a punto de cerrarse automáticamente</translation>
    </message>
    <message>
        <source>请关闭%1应用以便继续更新</source>
        <translation>Cierre la aplicación %1 para continuar actualizando</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>已关闭</source>
        <translation>Cerrado</translation>
    </message>
    <message>
        <source>软件更新成功</source>
        <translation>La actualización de software se realizó correctamente</translation>
    </message>
    <message>
        <source>软件解压更新失败</source>
        <translation>Error en la actualización de descompresión de software
</translation>
    </message>
    <message>
        <source>软件解压运行失败，可以按重试再来一次
或者找到%1文件自行解压运行</source>
        <translation>Si la descompresión del software falla, puede presionar Reintentar nuevamente
O busque el archivo %1 y descomprímalo usted mismo</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Reintentar</translation>
    </message>
    <message>
        <source>非法操作</source>
        <translation>Operación ilegal</translation>
    </message>
    <message>
        <source>无法写入软件所在的文件夹%1，软件未作任何更改</source>
        <translation>No se puede escribir en la carpeta %1 del software; no se ha cambiado nada</translation>
    </message>
</context>
</TS>
