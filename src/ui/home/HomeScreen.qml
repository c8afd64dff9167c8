// The home screen: header (product name, menu), the power button, the report limit, the report block
// and the notices, one under the other; rows that do not apply take no space.
import QtQuick
import Tessel.UI

Item {
    id: home
    objectName: "home.screen"
    property ContentModel model
    readonly property var shell: Backend.shell
    readonly property var vpn: Backend.vpn
    // The height the content needs (the window is at least 600 high and grows with it).
    implicitHeight: column.y + column.implicitHeight + 22

    Column {
        id: column
        x: 28
        y: 36
        width: home.width - 56

        // Header, 8 below the top padding.
        Item {
            width: column.width
            height: 8 + header.height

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

        // The power button, 24 below the header, centred.
        Item {
            width: column.width
            height: 24 + power.height

            PowerButton {
                id: power
                y: 24
                anchors.horizontalCenter: parent.horizontalCenter
                model: home.model
            }
        }

        // The report limit, 28 below.
        Item {
            visible: home.model !== null && home.model.atReportLimit
            width: column.width
            height: 28 + limit.height

            Text {
                id: limit
                objectName: "home.limit"
                y: 28
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: qsTrId("report.limit")
                font.pixelSize: 15
                color: Colors.red
                wrapMode: Text.Wrap
            }
        }

        // The report block, 22 below; made only while it shows.
        Item {
            visible: block.active
            width: column.width
            height: 22 + block.height

            Loader {
                id: block
                y: 22
                width: parent.width
                active: home.model !== null && home.model.showsReportBlock
                sourceComponent: ReportBlock {
                    model: home.model
                }
            }
        }

        // The whitelist notice, 20 below.
        Item {
            visible: home.vpn !== null && home.vpn.whitelistActive
            width: column.width
            height: 20 + whitelist.height

            Text {
                id: whitelist
                objectName: "home.whitelist"
                y: 20
                width: parent.width
                text: qsTrId("whitelist.text")
                font.pixelSize: 15
                color: Colors.ink
                wrapMode: Text.Wrap
            }
        }

        // The error line, 16 below.
        Item {
            visible: errorLine.text !== ""
            width: column.width
            height: 16 + errorLine.height

            Text {
                id: errorLine
                objectName: "home.error"
                y: 16
                width: parent.width
                text: home.model ? home.model.errorText : ""
                font.pixelSize: 13
                color: Colors.red
                wrapMode: Text.Wrap
            }
        }
    }
}
