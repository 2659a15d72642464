// Files coming in: the "Add files…" buttons, files dropped on the page in a
// browser, and the paths the native window hands over for files dropped on
// it (then the page's own drop gets no files).
import { $ } from './dom.js';
import { addFiles, addPaths } from './pipeline.js';

let dragDepth = 0;
let dragTimer = 0;

const hasFiles = (event) => event.dataTransfer && Array.from(event.dataTransfer.types || []).includes('Files');

function hideDropzone() {
  dragDepth = 0;
  $('#dropzone').hidden = true;
}

// Called by the native window with the absolute paths of files dropped on it.
export function addLocalFiles(paths) {
  if (typeof paths === 'string') {
    try { paths = JSON.parse(paths); } catch (_) { paths = [paths]; }
  }
  if (!Array.isArray(paths)) return 0;
  hideDropzone();
  return addPaths(paths, 'dropped');
}

export function wireAdding() {
  $('#add-files').addEventListener('click', () => $('#file-input').click());
  $('#empty-add').addEventListener('click', () => $('#file-input').click());
  $('#file-input').addEventListener('change', (event) => {
    const files = Array.from(event.target.files || []);
    event.target.value = '';
    addFiles(files, 'added');
  });

  window.addEventListener('dragenter', (event) => {
    if (!hasFiles(event)) return;
    event.preventDefault();
    dragDepth++;
    $('#dropzone').hidden = false;
  });
  window.addEventListener('dragover', (event) => {
    if (!hasFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    // Drag-over repeats while the pointer stays; when it stops (a drop taken by
    // the native window, a drag that left) the overlay goes too.
    clearTimeout(dragTimer);
    dragTimer = setTimeout(hideDropzone, 500);
  });
  window.addEventListener('dragleave', () => {
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) $('#dropzone').hidden = true;
  });
  window.addEventListener('drop', (event) => {
    if (!hasFiles(event)) return;
    event.preventDefault();
    dragDepth = 0;
    $('#dropzone').hidden = true;
    // In the native window the files arrive as paths through tavrelAddLocalFiles
    // instead; then this list is empty.
    const files = Array.from(event.dataTransfer.files || []);
    if (files.length) addFiles(files, 'dropped');
  });
}
