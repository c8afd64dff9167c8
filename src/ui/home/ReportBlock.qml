// The problem-report block of the home screen: the composer while it is open, otherwise (with a key)
// the button that opens it; then one card per report, in stored order. Rows 12 apart.
import QtQuick
import Tessel.UI

Column {
    id: block
    objectName: "home.report"
    property ContentModel model
    spacing: 12

    // The composer holds the only text field of the screen: it is made when it opens, so that the
    // controls module it needs is not loaded for a home screen without it.
    Loader {
        id: composer
        width: block.width
        active: block.model !== null && block.model.reporting
        visible: active
        source: "ReportComposer.qml"
        onLoaded: item.model = Qt.binding(() => block.model)
    }

    Pressable {
        id: reportButton
        objectName: "report.button"
        visible: block.model !== null && !block.model.reporting && block.model.showsReportButton
        text: qsTrId("report.button")
        contentItem: Text {
            text: reportButton.text
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: Colors.blue
            opacity: reportButton.pressed ? 0.55 : 1.0
        }
        onClicked: block.model.openComposer()
    }

    Repeater {
        model: block.model ? block.model.cards : []
        delegate: ReportCard {
            required property var modelData
            required property int index
            objectName: "report.card." + index
            width: block.width
            card: modelData
            onClose: block.model.closeCard(modelData.id)
        }
    }
}
