#!/usr/bin/env python3
"""Regenerates the demo catalogue served by `vendor-sim --demo`: cover images (ImageMagick) and
catalogue.json. The application packages are not kept here: vendor-sim packs the built demo-app
into one ZIP per model at start and fills in each "fileMd5". Run it after changing the model table."""

import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = os.path.join(HERE, "files")

MODELS = [
    {
        "macName": "ZX-DSP8", "name": "ZX-DSP8 8-channel processor", "mcuVersion": "DSP8M100",
        "isA2b": 0, "version": "1.0.3", "colour": "#13F3FD",
        "description": {"zh": "八通道数字音频处理器", "en": "Eight-channel digital audio processor",
                        "ja": "8チャンネル デジタルオーディオプロセッサー"},
    },
    {
        "macName": "ZX-DSP12 Pro", "name": "ZX-DSP12 Pro", "mcuVersion": "DSP12P20",
        "isA2b": 0, "version": "2.1.0", "colour": "#fda430",
        "description": {"zh": "十二通道专业级处理器", "en": "Twelve-channel processor for demanding systems",
                        "ja": "12チャンネル プロフェッショナル プロセッサー"},
    },
    {
        "macName": "ZX-AMP4 A2B", "name": "ZX-AMP4 A2B amplifier", "mcuVersion": "AMP4MA2B",
        "isA2b": 1, "version": "1.2.0", "colour": "#7CFC00",
        "description": {"zh": "带A2B总线的四通道功放", "en": "Four-channel amplifier with A2B bus",
                        "ja": "A2Bバス対応 4チャンネルアンプ"},
    },
    {
        "macName": "ZX-MINI6", "name": "ZX-MINI6 compact DSP", "mcuVersion": "MINI6D10",
        "isA2b": 0, "version": "0.9.8", "colour": "#ff6ec7",
        "description": {"zh": "紧凑型六通道处理器", "en": "Compact six-channel processor",
                        "ja": "コンパクト 6チャンネル プロセッサー"},
    },
]

def file_stem(name):
    return name.replace(" ", "_")


def cover(path, text, background, foreground):
    subprocess.run(["convert", "-size", "260x80", "xc:" + background, "-fill", foreground,
                    "-font", "Noto-Sans-CJK-SC", "-pointsize", "26", "-gravity", "center",
                    "-annotate", "+0+0", text, "-depth", "8", "-strip", path], check=True)


def main():
    os.makedirs(os.path.join(FILES, "covers"), exist_ok=True)
    entries = []
    for index, model in enumerate(MODELS):
        stem = file_stem(model["macName"])
        normal, hover = "covers/%s.png" % stem, "covers/%s_hover.png" % stem
        cover(os.path.join(FILES, normal), model["macName"], "#1d2733", model["colour"])
        cover(os.path.join(FILES, hover), model["macName"], "#31465c", "#ffffff")
        zip_name = "apps/%s_%s.zip" % (stem, model["version"])
        entries.append({
            "macName": model["macName"],
            "name": model["name"],
            "description": [{"mark": code, "description": text} for code, text in model["description"].items()],
            "pcUrl": "{base}files/" + zip_name.replace(" ", "%20"),
            "pcCoverUrl": ["{base}files/" + normal, "{base}files/" + hover],
            "version": model["version"],
            "uuid": "demo-%04d-%s" % (index + 1, model["version"]),
            "fileMd5": "",  # filled in by vendor-sim when it packs the demo application
            "updateLog": [{"lang": "zh", "log": "演示版本 " + model["version"]},
                          {"lang": "en", "log": "Demo release " + model["version"]},
                          {"lang": "ja", "log": "デモ版 " + model["version"]}],
            "mcuVersion": model["mcuVersion"],
            "isA2b": model["isA2b"],
            "a2bMixUse": 0,
            "forceUpdate": False,
            "isDebug": False,
        })
    catalogue = {
        "macList": entries,
        "appList": [{
            "version": "V1.0.0",
            "isDebug": False,
            "url": "{base}files/hub/ZORIX-V1.0.0.zip",
            "updateLog": [{"lang": "zh", "log": "修复若干问题，提升稳定性。"},
                          {"lang": "en", "log": "Fixes and stability improvements."},
                          {"lang": "ja", "log": "いくつかの不具合を修正し、安定性を向上しました。"}],
        }],
    }
    with open(os.path.join(HERE, "catalogue.json"), "w", encoding="utf-8") as f:
        json.dump(catalogue, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
