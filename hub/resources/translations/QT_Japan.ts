<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja" sourcelanguage="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>语言</source>
        <translation>言語</translation>
    </message>
</context>
</TS>
