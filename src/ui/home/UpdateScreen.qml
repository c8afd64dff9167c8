// The update screen, in place of home while an update is required.
import QtQuick
import Tessel.UI

Item {
    objectName: "update.screen"
    property ContentModel model
}
