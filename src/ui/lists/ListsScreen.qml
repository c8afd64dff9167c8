// The lists screen: the services the tunnel carries, grouped by the catalog, and the names no catalog
// service claims last, one per row. The rows are one lazy list (the last section may hold ~100,000
// names), so only the rows on screen have items; a row that starts a section draws the section's title
// above itself.
import QtQuick
import Tessel.UI

Item {
    id: lists
    objectName: "lists.screen"
    property ContentModel model

    ServiceRows {
        id: rows
        vpn: Backend.vpn
    }

    // What the list holds, for checks that cannot scroll: "<sections> <rows>".
    Item {
        objectName: "lists.counts"
        visible: false
        readonly property string text: rows.sectionCount + " " + rows.count
    }

    Item {
        id: stack
        width: parent.width
        height: Math.min(parent.height, 680)

        // Title row: the back button at the leading edge, the title centred over the row.
        Item {
            id: head
            objectName: "lists.head"
            x: 22
            y: 20 + 4
            width: parent.width - 44
            height: Math.max(back.height, title.height)

            Item {
                id: back
                objectName: "lists.back"
                width: backRow.width
                height: backRow.height
                anchors.verticalCenter: parent.verticalCenter
                Accessible.role: Accessible.Button
                Accessible.name: backText.text

                Row {
                    id: backRow
                    spacing: 2
                    Glyph {
                        objectName: "lists.back.glyph"
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron.backward"
                        size: 17
                        color: Colors.blue
                    }
                    Text {
                        id: backText
                        objectName: "lists.back.text"
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTrId("nav.back")
                        font.pixelSize: 17
                        color: Colors.blue
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: if (lists.model) lists.model.back()
                }
            }

            Text {
                id: title
                objectName: "lists.title"
                anchors.centerIn: parent
                text: qsTrId("lists.title")
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: Colors.ink
            }
        }

        ListView {
            id: list
            objectName: "lists.list"
            y: head.y + head.height + 12
            width: parent.width
            height: parent.height - y - 24
            clip: true
            model: rows
            boundsBehavior: Flickable.StopAtBounds
            // The list gets its width after it is made, so the note's height (and the header's) settles
            // late; until the user scrolls, the list keeps showing its top.
            property bool moved: false
            onMovementStarted: moved = true
            onOriginYChanged: if (!moved) contentY = originY

            header: Item {
                width: list.width
                height: note.y + note.height
                Text {
                    id: note
                    objectName: "lists.note"
                    x: 22
                    y: 18
                    width: parent.width - 44
                    text: qsTrId("lists.note.mac")
                    wrapMode: Text.Wrap
                    font.pixelSize: 15
                    color: Colors.muted
                }
            }

            footer: Item {
                width: list.width
                height: 36
            }

            delegate: Item {
                id: entry
                width: list.width
                height: row.y + row.height
                required property int index
                required property var model

                Text {
                    id: sectionTitle
                    objectName: entry.model.first ? "lists.section." + entry.model.sectionIndex : ""
                    visible: entry.model.first
                    x: 22
                    y: 28
                    width: parent.width - 44
                    text: entry.model.section
                    elide: Text.ElideRight
                    font.pixelSize: 22
                    font.bold: true
                    color: Colors.ink
                }

                Item {
                    id: row
                    objectName: "lists.row." + entry.index
                    x: 22
                    y: entry.model.first ? sectionTitle.y + sectionTitle.height : 0
                    width: parent.width - 44
                    height: Math.max(tile.height, lines.height) + 20

                    Rectangle {
                        id: tile
                        objectName: "lists.tile." + entry.index
                        y: (parent.height - height) / 2
                        width: 32
                        height: 32
                        radius: 9
                        color: entry.model.tile

                        Text {
                            objectName: "lists.letter." + entry.index
                            anchors.centerIn: parent
                            text: entry.model.letter
                            font.pixelSize: 15
                            font.bold: true
                            color: entry.model.ink
                        }
                    }

                    Column {
                        id: lines
                        x: tile.width + 12
                        y: (parent.height - height) / 2
                        width: parent.width - x
                        spacing: 2

                        Text {
                            objectName: "lists.name." + entry.index
                            width: parent.width
                            text: entry.model.name
                            elide: Text.ElideRight
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            color: Colors.ink
                        }
                        Text {
                            objectName: "lists.domains." + entry.index
                            width: parent.width
                            text: entry.model.domains
                            wrapMode: Text.Wrap
                            font.pixelSize: 13
                            color: Colors.muted
                        }
                    }

                    Rectangle {
                        objectName: "lists.line." + entry.index
                        y: parent.height - height
                        width: parent.width
                        height: 0.5
                        color: Colors.line
                    }
                }
            }

            // The scroll indicator: where the shown part lies in the whole.
            Rectangle {
                objectName: "lists.indicator"
                parent: list
                visible: list.visibleArea.heightRatio < 1
                x: list.width - width - 3
                y: Math.min(list.height - height, list.visibleArea.yPosition * list.height)
                width: 3
                height: Math.max(16, list.visibleArea.heightRatio * list.height)
                radius: 1.5
                color: Colors.faint
            }
        }
    }
}
