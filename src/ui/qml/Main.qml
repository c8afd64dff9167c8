// The main window ("home"). Its screens come with the window work; this holds the frame they sit in:
// the background, the header with the product name and the header menu.
import QtQuick
import QtQuick.Window
import Tessel.UI

Window {
    id: window
    objectName: "home"
    title: qsTrId("product.name")
    width: 480
    height: 600
    minimumWidth: 480
    maximumWidth: 480
    color: Colors.bg

    readonly property var shell: Backend.shell

    // Without a tray, closing the window is quitting (the shell decides; "cancel" keeps the window).
    onClosing: close => close.accepted = !shell || shell.windowClosing()

    // The faint moving squares, over the background colour and under everything else, reaching under
    // every edge of the window; clicks go through to what lies above.
    SquareField {
        objectName: "home.field"
        anchors.fill: parent
    }

    Item {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 28
        anchors.rightMargin: 28
        anchors.topMargin: 36
        anchors.bottomMargin: 22

        Item {
            id: header
            objectName: "home.header"
            y: 8
            width: parent.width
            height: 36

            Text {
                objectName: "home.title"
                anchors.verticalCenter: parent.verticalCenter
                text: qsTrId("product.name")
                font.pixelSize: 28
                font.bold: true
                color: Colors.ink
            }

            // The header menu: start at login and quit when there is no tray to carry them.
            Rectangle {
                id: menuButton
                objectName: "home.menu"
                anchors.right: parent.right
                width: 36
                height: 36
                radius: 18
                color: Colors.fill
                visible: shell && !shell.trayAvailable
                Accessible.role: Accessible.Button
                Accessible.name: qsTrId("home.menu")

                Row {
                    anchors.centerIn: parent
                    spacing: 3
                    Repeater {
                        model: 3
                        Rectangle {
                            width: 4
                            height: 4
                            radius: 2
                            color: Colors.ink
                        }
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: {
                        headerMenu.active = true
                        headerMenu.item.popup(menuButton, 0, menuButton.height)
                    }
                }
                // Made at the first click: the controls module it needs costs the first frame otherwise.
                Loader {
                    id: headerMenu
                    active: false
                    source: "HeaderMenu.qml"
                }
            }
        }
    }
}
