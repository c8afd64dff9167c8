// The main window's header menu: the lists screen, support mail and a new exclusion; without a tray
// to carry them, start-at-login and quit as well.
import QtQuick
import QtQuick.Controls.Basic
import Tessel.UI

Menu {
    id: menu
    objectName: "home.menu.popup"
    readonly property var shell: Backend.shell
    readonly property bool withoutTray: shell ? !shell.trayAvailable : true
    property ContentModel model

    MenuItem {
        objectName: "menu.lists"
        text: qsTrId("menu.lists")
        // After the menu has closed: the push replaces the screen this menu belongs to.
        onTriggered: {
            const model = menu.model;
            Qt.callLater(() => model.push("lists"));
        }
    }
    MenuItem {
        objectName: "menu.support"
        text: qsTrId("menu.support")
        onTriggered: menu.model.composeSupport()
    }
    MenuItem {
        objectName: "exclusions.add"
        text: qsTrId("exclusions.add")
        onTriggered: menu.model.showingAdd = true
    }
    MenuItem {
        objectName: "menu.autostart"
        // A hidden item keeps its place in the list unless its height goes too.
        visible: menu.withoutTray
        height: visible ? implicitHeight : 0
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
        visible: menu.withoutTray
        height: visible ? implicitHeight : 0
        text: qsTrId("menu.quit")
        onTriggered: shell.quit()
    }
}
