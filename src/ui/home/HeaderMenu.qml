// The main window's header menu when there is no tray to carry start-at-login and quit.
import QtQuick
import QtQuick.Controls.Basic
import Tessel.UI

Menu {
    objectName: "home.menu.popup"
    readonly property var shell: Backend.shell
    property ContentModel model

    MenuItem {
        objectName: "menu.autostart"
        text: qsTrId("menu.autostart")
        checkable: true
        checked: shell ? shell.launchAtLogin : false
        // Our own checkmark (the style's is an image from its own set).
        indicator: Glyph {
            x: 8
            y: (parent.height - height) / 2
            size: 14
            name: "checkmark"
            color: Colors.ink
            visible: parent.checked
        }
        onTriggered: shell.toggleLaunchAtLogin()
    }
    MenuItem {
        objectName: "menu.quit"
        text: qsTrId("menu.quit")
        onTriggered: shell.quit()
    }
}
