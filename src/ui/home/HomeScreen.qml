// The home screen: header (product name, menu), the power button, the report block and the notices.
import QtQuick
import Tessel.UI

Item {
    id: home
    objectName: "home.screen"
    property ContentModel model
    readonly property var shell: Backend.shell

    Item {
        id: column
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

            Rectangle {
                id: menuButton
                objectName: "home.menu"
                anchors.right: parent.right
                width: 36
                height: 36
                radius: 18
                color: Colors.fill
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
                    onLoaded: item.model = home.model
                }
            }
        }
    }
}
