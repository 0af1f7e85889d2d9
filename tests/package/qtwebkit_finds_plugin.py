"""QtWebKit, with no plug-in path of its own, finds the installed plug-in where browsers look
system-wide (/usr/lib/mozilla/plugins) and its object answers GetVersion with 258."""

import sys

from PyQt5.QtCore import QEventLoop, QTimer, QUrl
from PyQt5.QtWebKit import QWebSettings
from PyQt5.QtWebKitWidgets import QWebView
from PyQt5.QtWidgets import QApplication

PAGE = ('<html><body><object id="unit" type="application/x-quendral-geocache" width="1" '
        'height="1"></object></body></html>')

app = QApplication([sys.argv[0]])
QWebSettings.globalSettings().setAttribute(QWebSettings.PluginsEnabled, True)
view = QWebView()
loop = QEventLoop()
finished = []
view.loadFinished.connect(lambda ok: (finished.append(ok), loop.quit()))
QTimer.singleShot(20000, loop.quit)
view.setHtml(PAGE)
# The page may be there before the loop runs.
if not finished:
    loop.exec_()
answer = view.page().mainFrame().evaluateJavaScript(
    "(function (unit) { return typeof unit.GetVersion === 'function' ? unit.GetVersion() : null; })"
    "(document.getElementById('unit'))")
print("QtWebKit: GetVersion answered %s" % (int(answer) if isinstance(answer, float) else answer))
sys.exit(0 if answer == 258 else 1)
