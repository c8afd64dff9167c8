// A symbol drawn by the project (no platform symbol set): name one of "power", "xmark", "checkmark",
// "checkmark.circle.fill", "clock.fill", "chevron.backward", "lock.fill", "ellipsis", sized `size`
// pixels, in `color`. An unknown name draws nothing.
//
// Every glyph is laid out on a 24-unit square: lines ("stroke") are 2.2 units wide with round ends;
// areas ("fill") use the even-odd rule, so the check of "checkmark.circle.fill" and the hands of
// "clock.fill" are holes through which the background shows.
import QtQuick
import QtQuick.Shapes

Item {
    id: glyph
    property string name
    property color color
    property real size: 16
    implicitWidth: size
    implicitHeight: size

    readonly property var drawing: drawingOf(name)
    readonly property real unit: size / 24

    function circle(cx, cy, r) {
        return "M " + (cx - r) + " " + cy + " A " + r + " " + r + " 0 1 0 " + (cx + r) + " " + cy
                + " A " + r + " " + r + " 0 1 0 " + (cx - r) + " " + cy + " Z ";
    }

    function roundedRect(x, y, w, h, r) {
        return "M " + (x + r) + " " + y + " H " + (x + w - r)
                + " A " + r + " " + r + " 0 0 1 " + (x + w) + " " + (y + r) + " V " + (y + h - r)
                + " A " + r + " " + r + " 0 0 1 " + (x + w - r) + " " + (y + h) + " H " + (x + r)
                + " A " + r + " " + r + " 0 0 1 " + x + " " + (y + h - r) + " V " + (y + r)
                + " A " + r + " " + r + " 0 0 1 " + (x + r) + " " + y + " Z ";
    }

    // The outline of a polyline `width` wide (mitred joins, ends squared off half a width beyond the
    // end points), as one closed area: used where a line must cut a hole into a filled shape.
    function band(points, width) {
        const half = width / 2;
        const n = points.length;
        const dirs = [];
        for (let k = 0; k + 1 < n; ++k) {
            const dx = points[k + 1][0] - points[k][0];
            const dy = points[k + 1][1] - points[k][1];
            const len = Math.sqrt(dx * dx + dy * dy);
            dirs.push([dx / len, dy / len]);
        }
        const left = [];
        const right = [];
        for (let k = 0; k < n; ++k) {
            let ox, oy;
            let px = points[k][0];
            let py = points[k][1];
            if (k === 0 || k === n - 1) {
                const d = dirs[k === 0 ? 0 : n - 2];
                ox = -d[1] * half;
                oy = d[0] * half;
                const ext = k === 0 ? -half : half;
                px += d[0] * ext;
                py += d[1] * ext;
            } else {
                const a = dirs[k - 1];
                const b = dirs[k];
                let mx = -a[1] - b[1];
                let my = a[0] + b[0];
                const mlen = Math.sqrt(mx * mx + my * my);
                mx /= mlen;
                my /= mlen;
                const cos = mx * -a[1] + my * a[0];
                ox = mx * half / cos;
                oy = my * half / cos;
            }
            left.push([px + ox, py + oy]);
            right.push([px - ox, py - oy]);
        }
        const ring = left.concat(right.reverse());
        let out = "M " + ring[0][0] + " " + ring[0][1];
        for (let k = 1; k < ring.length; ++k)
            out += " L " + ring[k][0] + " " + ring[k][1];
        return out + " Z ";
    }

    function drawingOf(which) {
        switch (which) {
        case "power":
            // A ring about (12, 13) open 60° at the top, and the bar through the gap.
            return { stroke: "M 15.75 6.5048 A 7.5 7.5 0 1 1 8.25 6.5048 M 12 3 L 12 11.5", fill: "" };
        case "xmark":
            return { stroke: "M 6 6 L 18 18 M 18 6 L 6 18", fill: "" };
        case "checkmark":
            return { stroke: "M 4.5 12.5 L 9.5 17.5 L 19.5 6.5", fill: "" };
        case "chevron.backward":
            return { stroke: "M 15.5 4 L 7.5 12 L 15.5 20", fill: "" };
        case "ellipsis":
            return { stroke: "", fill: circle(5, 12, 2) + circle(12, 12, 2) + circle(19, 12, 2) };
        case "lock.fill":
            return { stroke: "M 8 10.5 L 8 7.5 A 4 4 0 0 1 16 7.5 L 16 10.5",
                     fill: roundedRect(5, 10.5, 14, 10.5, 2.5) };
        case "checkmark.circle.fill":
            return { stroke: "", fill: circle(12, 12, 10.5) + band([[7.2, 12.4], [10.6, 15.8], [16.8, 8.6]], 2.2) };
        case "clock.fill":
            return { stroke: "", fill: circle(12, 12, 10.5) + band([[12, 6.2], [12, 12.5], [16.4, 15]], 2) };
        }
        return null;
    }

    Shape {
        anchors.fill: parent
        visible: glyph.drawing !== null
        antialiasing: true

        ShapePath {
            scale: Qt.size(glyph.unit, glyph.unit)
            strokeColor: glyph.drawing && glyph.drawing.stroke ? glyph.color : "transparent"
            strokeWidth: 2.2 * glyph.unit
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg {
                path: glyph.drawing ? glyph.drawing.stroke : ""
            }
        }
        ShapePath {
            scale: Qt.size(glyph.unit, glyph.unit)
            strokeColor: "transparent"
            strokeWidth: -1
            fillColor: glyph.drawing && glyph.drawing.fill ? glyph.color : "transparent"
            fillRule: ShapePath.OddEvenFill
            PathSvg {
                path: glyph.drawing ? glyph.drawing.fill : ""
            }
        }
    }
}
