// Button pictures of the Transfer tab, kept as PNG data in the script so that they need no asset.
export const FOLDER_ICON =
	'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABkAAAAXCAYAAAD+4+QTAAAAOUlEQVR42mNgoBdQTX79nxAePpaQi0ctIc8SWb8b/2mF4ZZYN337Tys8asmoJaOWjFoyagkhS2gNAJyEpQtT+KIIAAAAAElFTkSuQmCC';
// The zipped-file outline is drawn in the button's text colour (black), so it shows on the
// white button.
export const ZIP_ICON =
	'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABUAAAAWCAYAAAAvg9c4AAAAUUlEQVR42u2UMQoAMAgD/f+n09WtiTFLqeCmx6FoVTggJg1VBWxoB4EVgWAGVmZieu1VTanlwVwOXNMV6DfdNWXvXoZO6h6Crs/U+scxqJu5OLxWbZNxY95hAAAAAElFTkSuQmCC';
