// The add-exclusion sheet: kind, value, save through the cleaning rules of the exclusions.
import QtQuick
import Tessel.UI

Item {
    objectName: "sheet"
    property ContentModel model
}
