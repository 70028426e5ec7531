#!/usr/bin/python3
# Installs the extension into a private LibreOffice profile, starts a headless soffice and,
# for each KIND:COMMAND, makes a new document of that kind (swriter, scalc, simpress),
# saves it as FOLDER/doc.<kind> and runs the extension's command on its frame; for each
# open:PATH it opens the file PATH and closes it again:
#   libreoffice_smoke.py OXT PROFILE_FOLDER FOLDER KIND:COMMAND|open:PATH...
import os
import subprocess
import sys
import time

import threading

import uno
import unohelper
from com.sun.star.beans import PropertyValue
from com.sun.star.document import XDocumentEventListener

oxt, profile, folder = sys.argv[1:4]
runs = [arg.split(":", 1) for arg in sys.argv[4:]]
filters = {"swriter": "writer8", "scalc": "calc8", "simpress": "impress8"}
profile_url = uno.systemPathToFileUrl(os.path.abspath(profile))
installation = "-env:UserInstallation=" + profile_url
pipe = "velmo-smoke-%d" % os.getpid()

subprocess.run(["unopkg", "add", "--suppress-license", "-f", installation, oxt], check=True,
               stdout=subprocess.DEVNULL, timeout=300)
soffice = subprocess.Popen(["soffice", "--headless", "--invisible", "--norestore", "--nologo", "--nodefault",
                            installation, "--accept=pipe,name=%s;urp;" % pipe])


class LoadWatcher(unohelper.Base, XDocumentEventListener):
    """Counts the office's "OnLoad" events (a document opened in a window)."""

    def __init__(self):
        self.loads = 0
        self.changed = threading.Condition()

    def documentEventOccured(self, event):
        if event.EventName == "OnLoad":
            with self.changed:
                self.loads += 1
                self.changed.notify_all()

    def disposing(self, source):
        pass


def prop(name, value):
    p = PropertyValue()
    p.Name, p.Value = name, value
    return p


try:
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    context = None
    for _ in range(1200):
        try:
            context = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
            break
        except Exception:
            if soffice.poll() is not None:
                sys.exit("soffice ended early")
            time.sleep(0.1)
    if context is None:
        sys.exit("soffice did not answer")
    smgr = context.ServiceManager
    desktop = smgr.createInstanceWithContext("com.sun.star.frame.Desktop", context)
    # What the office's start does for its first visible window, which a headless office
    # never has: the job executor starts, and with it the jobs bound to document events.
    context.getValueByName("/singletons/com.sun.star.task.theJobExecutor").trigger("onFirstVisibleTask")
    # Listens after the job executor, so an "OnLoad" seen here has run the jobs bound to it.
    watcher = LoadWatcher()
    context.getValueByName("/singletons/com.sun.star.frame.theGlobalEventBroadcaster").addDocumentEventListener(watcher)
    helper = smgr.createInstanceWithContext("com.sun.star.frame.DispatchHelper", context)
    for kind, command in runs:
        if kind == "open":
            # Opened as a user opens it: in a window (a hidden document gets no "OnLoad").
            with watcher.changed:
                before = watcher.loads
            doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(command), "_blank", 0, ())
            with watcher.changed:
                if not watcher.changed.wait_for(lambda: watcher.loads > before, timeout=120):
                    sys.exit("no OnLoad for " + command)
            doc.close(True)
            continue
        doc = desktop.loadComponentFromURL("private:factory/" + kind, "_blank", 0, (prop("Hidden", True),))
        document = os.path.join(os.path.abspath(folder), "doc." + kind)
        doc.storeAsURL(uno.systemPathToFileUrl(document), (prop("FilterName", filters[kind]),))
        helper.executeDispatch(doc.getCurrentController().getFrame(), "vnd.velmo.office:" + command, "", 0, ())
        doc.close(True)
    try:
        desktop.terminate()
    except Exception:
        pass  # the bridge goes with the office
finally:
    try:
        soffice.wait(timeout=60)
    except subprocess.TimeoutExpired:
        soffice.kill()
        soffice.wait()
