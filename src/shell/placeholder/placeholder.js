// Marks the stand-in page as started, so tests can tell its script ran from the table.
document.documentElement.dataset.kestrumPage = 'placeholder';
