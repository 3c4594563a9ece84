// The login token of this browser, kept in local storage so a reload stays logged in. It is sent
// only in the "Authorization" header, never in a URL.
const TOKEN_KEY = 'vandrelle.token';
const USER_KEY = 'vandrelle.user';
const AGREEMENT_KEY = 'vandrelle.agreement-accepted';

export function getToken(): string | null {
  return localStorage.getItem(TOKEN_KEY);
}

export function setToken(token: string): void {
  localStorage.setItem(TOKEN_KEY, token);
}

// The user name of the last login, so a password change can log in again on its own.
export function getUser(): string {
  return localStorage.getItem(USER_KEY) ?? 'root';
}

export function setUser(user: string): void {
  localStorage.setItem(USER_KEY, user);
}

export function clearToken(): void {
  localStorage.removeItem(TOKEN_KEY);
}

export function agreementAccepted(): boolean {
  return localStorage.getItem(AGREEMENT_KEY) === '1';
}

export function acceptAgreement(): void {
  localStorage.setItem(AGREEMENT_KEY, '1');
}
