// The page's worker: converts files with the steps of batch.js.
import { serve_page } from './convert_worker.js';
import { add_to_picture, rearrange } from './batch.js';

serve_page({ rearrange, add_to_picture });
