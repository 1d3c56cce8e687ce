// Button pictures of the Transfer tab, kept as PNG data in the script so that they need no asset.
export const FOLDER_ICON =
	'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABkAAAAXCAYAAAD+4+QTAAAAOUlEQVR42mNgoBdQTX79nxAePpaQi0ctIc8SWb8b/2mF4ZZYN337Tys8asmoJaOWjFoyagkhS2gNAJyEpQtT+KIIAAAAAElFTkSuQmCC';
export const ZIP_ICON =
	'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABUAAAAWCAYAAAAvg9c4AAAAU0lEQVR42mNgoCX4TyIg2lBSHUCxocgGodNkGYruMlxsqriUoF5SXUpU5JHiUqIdRYpLqWLoqEup61Ji8z3JhpKjbhgZSvUwJaWMpZ+hlAKa1ncAbSW2WLn5U8EAAAAASUVORK5CYII=';
